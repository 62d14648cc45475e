#pragma once
// The server's internals, shared by the connection, service and subscription sources.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "address_space.hpp"
#include "opcua/server.hpp"
#include "opcua/transport.hpp"
#include "retransmission_queue.hpp"

namespace opcua {

using Clock = std::chrono::steady_clock;

namespace detail {

struct Connection {
    tcp::Socket socket;
    tcp::SecureChannel channel;
    // Messages are chunked in order under send_mutex and queued; only the connection's writer
    // thread writes to the socket, so a client that stops reading delays no one else.
    std::mutex send_mutex;  // guards channel's sending side, send_queue and sending_closed
    std::condition_variable send_ready;
    std::deque<std::vector<uint8_t>> send_queue;
    std::atomic<std::size_t> queued_bytes{0};  // changed under send_mutex
    bool sending_closed = false;  // nothing more is queued; the writer ends once drained
    std::thread writer;
    std::atomic<bool> finished{false};
    std::thread thread;
    bool channel_open = false;  // reader thread only
    // For the acceptor, which picks the connection that gives way when every slot is taken.
    Clock::time_point accepted_at;
    std::atomic<uint32_t> open_channel_id{0};  // 0 until a channel is open
    bool evicted = false;                      // under connections_mutex
    // Method calls run on a thread of their own, started at the first Call, one request after
    // another: a long method holds up neither this connection's other requests nor its
    // keep-alive reads. The reader queues, the caller answers.
    std::mutex calls_mutex;
    std::condition_variable calls_ready;
    std::deque<std::function<void()>> calls;  // under calls_mutex
    bool calls_closed = false;                // under calls_mutex
    std::thread caller;
};

// A Publish request waiting for a subscription with something to say.
struct PendingPublish {
    std::shared_ptr<Connection> connection;
    uint32_t request_id = 0;
    uint32_t request_handle = 0;
    std::vector<StatusCode> acknowledgement_results;
    Clock::time_point deadline;
};

// What all monitored items of the server hold, against the server-wide caps. Counted apart from
// the sessions so that every way an item goes (deleted, its subscription or session dropped)
// gives its share back.
struct ItemUsage {
    std::atomic<std::size_t> items{0};
    std::atomic<std::size_t> queue_slots{0};
};

// One item's share of ItemUsage: the item itself and its queue size, given back when it goes.
class ItemReservation {
  public:
    ItemReservation() = default;
    ItemReservation(ItemUsage& usage, uint32_t slots) : usage_(&usage), slots_(slots) {
        usage.items += 1;
        usage.queue_slots += slots;
    }
    ItemReservation(ItemReservation&& other) noexcept
        : usage_(std::exchange(other.usage_, nullptr)), slots_(other.slots_) {}
    ItemReservation& operator=(ItemReservation&& other) noexcept {
        if (this != &other) {
            release();
            usage_ = std::exchange(other.usage_, nullptr);
            slots_ = other.slots_;
        }
        return *this;
    }
    ItemReservation(const ItemReservation&) = delete;
    ItemReservation& operator=(const ItemReservation&) = delete;
    ~ItemReservation() { release(); }

    uint32_t slots() const { return slots_; }
    void resize(uint32_t slots) {
        usage_->queue_slots -= slots_;
        usage_->queue_slots += slots;
        slots_ = slots;
    }

  private:
    void release() {
        if (usage_) {
            usage_->items -= 1;
            usage_->queue_slots -= slots_;
        }
        usage_ = nullptr;
    }

    ItemUsage* usage_ = nullptr;
    uint32_t slots_ = 0;
};

struct MonitoredItem {
    ItemReservation reservation;  // its queue_size slots
    uint32_t id = 0;
    uint32_t client_handle = 0;
    ReadValueId item;
    MonitoringMode mode = MonitoringMode::Reporting;
    TimestampsToReturn timestamps = TimestampsToReturn::Both;
    double sampling_interval_ms = 0;
    uint32_t queue_size = 1;
    bool discard_oldest = true;
    DataChangeFilter filter;
    // Set when the item samples on change (sampling interval 0): every value stored into this
    // node is sampled as it is stored, and the timer only takes the first sample.
    const Node* watched = nullptr;
    // Compared with each new sample, with both time stamps whatever the client asked for.
    std::optional<DataValue> last_sample;
    std::deque<DataValue> queue;
    Clock::time_point next_sample;
};

struct Subscription {
    uint32_t id = 0;
    double publishing_interval_ms = 0;
    uint32_t lifetime_count = 0;
    uint32_t max_keep_alive_count = 0;
    uint32_t max_notifications_per_publish = 0;
    bool publishing_enabled = true;
    std::map<uint32_t, MonitoredItem> items;
    uint32_t next_sequence_number = 1;
    uint32_t keep_alive_counter = 0;
    uint32_t lifetime_counter = 0;
    bool first_cycle = true;
    bool late = false;  // a cycle wanted to publish but no Publish request was queued
    Clock::time_point next_publish;
    RetransmissionQueue retransmission;
};

struct ContinuationPoint {
    std::vector<ReferenceDescription> remaining;
    std::size_t next = 0;
    uint32_t max_per_call = 0;
};

// Where a HistoryRead of one node stands between calls.
struct HistoryContinuation {
    NodeId node_id;
    RawQuery query;
    RawCursor cursor;
};

struct Session {
    NodeId session_id;
    NodeId authentication_token;
    bool activated = false;
    double timeout_ms = 0;
    Clock::time_point last_activity;
    uint32_t channel_id = 0;
    std::map<uint32_t, Subscription> subscriptions;
    std::deque<PendingPublish> publish_queue;
    // Browse and HistoryRead share the session's continuation points.
    std::map<std::vector<uint8_t>, std::variant<ContinuationPoint, HistoryContinuation>>
        continuation_points;
};

inline void fill_response_header(ResponseHeader& header, uint32_t request_handle) {
    header.timestamp = DateTime::now();
    header.request_handle = request_handle;
}

// The answer to a request that failed as a whole.
inline ServiceFault service_fault(uint32_t request_handle, StatusCode status) {
    ServiceFault fault;
    fill_response_header(fault.response_header, request_handle);
    fault.response_header.service_result = status;
    return fault;
}

// Refuses an empty request and one beyond the operation limit (0: none), before any work.
inline void check_operation_count(std::size_t count, uint32_t limit) {
    if (count == 0)
        throw StatusError(status::BadNothingToDo, "no operations");
    if (limit != 0 && count > limit) {
        throw StatusError(status::BadTooManyOperations, "more operations than the server allows");
    }
}

// What a service handler needs to know about the request it serves.
struct RequestContext {
    std::shared_ptr<Connection> connection;
    uint32_t request_id = 0;
    std::vector<uint8_t>& body_buffer;
};

// What a method node runs and the arguments it declares.
struct Method {
    std::vector<Argument> inputs;
    std::vector<Argument> outputs;
    MethodHandler handler;
};

// A response decided under the state lock and sent after it is released.
struct Outgoing {
    std::shared_ptr<Connection> connection;
    uint32_t request_id = 0;
    std::variant<PublishResponse, ServiceFault> message;
};

}  // namespace detail

struct Server::Impl {
    explicit Impl(ServerConfig config);

    ServerConfig config;
    detail::AddressSpace space;
    std::vector<std::string> namespaces;
    DateTime start_time;
    DecodeLimits decode_limits;
    // Before the sessions: their items give their share back when they go.
    detail::ItemUsage item_usage;
    detail::RetransmissionQueue::Budget retransmission_budget;

    std::mutex handler_mutex;
    std::shared_ptr<WriteHandler> write_handler;
    // Under space.mutex(), added with their nodes and never removed.
    std::unordered_map<NodeId, std::shared_ptr<const detail::Method>> methods;

    // Sessions and subscriptions. Lock order: state_mutex before space.mutex().
    std::mutex state_mutex;
    std::map<NodeId, std::shared_ptr<detail::Session>> sessions;  // by authentication token
    uint32_t next_session_number = 1;
    uint32_t next_subscription_id = 1;
    uint32_t next_monitored_item_id = 1;
    uint32_t next_continuation_point = 1;
    std::mt19937_64 random;

    std::atomic<uint32_t> next_channel_id{1};
    std::atomic<uint32_t> next_token_id{1};

    // Threads.
    std::optional<tcp::Listener> listener;
    std::thread acceptor;
    std::thread publisher;
    std::mutex connections_mutex;
    std::list<std::shared_ptr<detail::Connection>> connections;
    std::condition_variable publisher_wake;
    bool publisher_poked = false;  // guarded by state_mutex
    std::atomic<bool> running{false};
    bool stopped = false;

    using ServiceHandler = std::function<void(detail::RequestContext&, Decoder&)>;
    std::unordered_map<uint32_t, ServiceHandler> services;

    // server.cpp
    std::string endpoint_url() const;
    void accept_loop();
    void admit(tcp::Socket socket);
    std::shared_ptr<detail::Connection> idle_connection_to_evict();
    // Sessions of a connection that has ended keep their state but no longer a channel.
    void release_sessions(const detail::Connection& connection);
    void serve(const std::shared_ptr<detail::Connection>& connection);
    // Starts the thread that writes the connection's queued messages to its socket.
    void start_writer(const std::shared_ptr<detail::Connection>& connection);
    // Queues bytes for the writer; past max_send_queue_bytes the connection is closed instead.
    // Under the connection's send_mutex.
    void queue_bytes(detail::Connection& connection, std::vector<uint8_t> bytes);
    // Under send_mutex: nothing more goes out on this connection.
    void drop_queue(detail::Connection& connection);
    // Lets the writer send what is queued, then waits for it to end.
    void finish_writer(detail::Connection& connection);
    // Under connections_mutex, at stop: waits until every connection's queued responses are sent,
    // but not past deadline, so that a client that does not read cannot hold the stop up.
    void drain_send_queues(Clock::time_point deadline);
    // What decoding the next request of `connection` may allocate.
    DecodeLimits request_limits(const detail::Connection& connection) const;
    void serve_messages(const std::shared_ptr<detail::Connection>& connection);
    void open_channel(detail::Connection& connection, const tcp::ReceivedMessage& message,
                      std::vector<uint8_t>& body);
    void dispatch(detail::RequestContext& context, const tcp::ReceivedMessage& message);
    void send_fault(detail::RequestContext& context, uint32_t request_handle, StatusCode status);
    template <Encodable T>
    void send(detail::Connection& connection, uint32_t request_id, const T& message,
              std::vector<uint8_t>& body);
    void send_outgoing(std::vector<detail::Outgoing>& outgoing);
    template <class Request, class Result>
    void add_service(Result (Impl::*handler)(detail::RequestContext&, detail::Session*, Request&),
                     bool needs_session);
    void register_services();

    // services.cpp: sessions, discovery, view and attribute services
    std::shared_ptr<detail::Session> find_session(const detail::RequestContext& context,
                                                  const RequestHeader& header);
    ByteString random_bytes(std::size_t count);
    EndpointDescription endpoint_description() const;
    ApplicationDescription application_description() const;
    GetEndpointsResponse get_endpoints(detail::RequestContext&, detail::Session*,
                                       GetEndpointsRequest&);
    FindServersResponse find_servers(detail::RequestContext&, detail::Session*,
                                     FindServersRequest&);
    CreateSessionResponse create_session(detail::RequestContext&, detail::Session*,
                                         CreateSessionRequest&);
    // Under state_mutex: ends the session without a channel that was used least recently;
    // false when every session still has its channel.
    bool reclaim_session(std::vector<detail::Outgoing>& outgoing);
    ActivateSessionResponse activate_session(detail::RequestContext&, detail::Session*,
                                             ActivateSessionRequest&);
    CloseSessionResponse close_session(detail::RequestContext&, detail::Session*,
                                       CloseSessionRequest&);
    BrowseResponse browse(detail::RequestContext&, detail::Session*, BrowseRequest&);
    BrowseNextResponse browse_next(detail::RequestContext&, detail::Session*, BrowseNextRequest&);
    TranslateBrowsePathsToNodeIdsResponse translate(detail::RequestContext&, detail::Session*,
                                                    TranslateBrowsePathsToNodeIdsRequest&);
    RegisterNodesResponse register_nodes(detail::RequestContext&, detail::Session*,
                                         RegisterNodesRequest&);
    UnregisterNodesResponse unregister_nodes(detail::RequestContext&, detail::Session*,
                                             UnregisterNodesRequest&);
    ReadResponse read(detail::RequestContext&, detail::Session*, ReadRequest&);
    WriteResponse write(detail::RequestContext&, detail::Session*, WriteRequest&);
    StatusCode write_one(const WriteValue& item);
    // Under state_mutex: a new continuation point key for the session, or an empty one when the
    // session holds as many as it may.
    ByteString new_continuation_point(const detail::Session& session);

    // history_read.cpp
    HistoryReadResponse history_read(detail::RequestContext&, detail::Session*,
                                     HistoryReadRequest&);

    // method_call.cpp
    // Checks the request's size and queues it for the connection's caller thread, which sends
    // the response when every method has run.
    std::optional<CallResponse> call(detail::RequestContext&, detail::Session*, CallRequest&);
    // The result of one method call; runs its handler outside every lock.
    CallMethodResult call_one(const NodeId& session_id, const CallMethodRequest& item);
    // Ends the connection's caller thread once the call it runs returns; calls still waiting
    // are dropped unanswered.
    void finish_calls(detail::Connection& connection);

    // subscriptions.cpp
    CreateSubscriptionResponse create_subscription(detail::RequestContext&, detail::Session*,
                                                   CreateSubscriptionRequest&);
    ModifySubscriptionResponse modify_subscription(detail::RequestContext&, detail::Session*,
                                                   ModifySubscriptionRequest&);
    SetPublishingModeResponse set_publishing_mode(detail::RequestContext&, detail::Session*,
                                                  SetPublishingModeRequest&);
    DeleteSubscriptionsResponse delete_subscriptions(detail::RequestContext&, detail::Session*,
                                                     DeleteSubscriptionsRequest&);
    TransferSubscriptionsResponse transfer_subscriptions(detail::RequestContext&, detail::Session*,
                                                         TransferSubscriptionsRequest&);
    CreateMonitoredItemsResponse create_monitored_items(detail::RequestContext&, detail::Session*,
                                                        CreateMonitoredItemsRequest&);
    ModifyMonitoredItemsResponse modify_monitored_items(detail::RequestContext&, detail::Session*,
                                                        ModifyMonitoredItemsRequest&);
    SetMonitoringModeResponse set_monitoring_mode(detail::RequestContext&, detail::Session*,
                                                  SetMonitoringModeRequest&);
    DeleteMonitoredItemsResponse delete_monitored_items(detail::RequestContext&, detail::Session*,
                                                        DeleteMonitoredItemsRequest&);
    std::optional<PublishResponse> publish(detail::RequestContext&, detail::Session*,
                                           PublishRequest&);
    RepublishResponse republish(detail::RequestContext&, detail::Session*, RepublishRequest&);
    void publish_loop();
    // Under state_mutex (held by `lock`): sleeps until a cycle is due or a request pokes.
    void wait_for_cycle(std::unique_lock<std::mutex>& lock);
    // Under state_mutex: expiries, sampling and publishing cycles due at `now`.
    void run_cycles(Clock::time_point now, std::vector<detail::Outgoing>& outgoing);
    // Under state_mutex, at an orderly stop: answers the queued Publish requests with every
    // notification still held, so clients see each value stored before the server went away.
    void publish_remaining(std::vector<detail::Outgoing>& outgoing);
    // Under state_mutex and space.mutex(): samples the items that watch one of `stored`, nodes
    // whose value was just stored at server time `now`.
    void sample_stored(std::vector<const detail::Node*> stored, DateTime now);
    // Under state_mutex: drops a session and answers its queued Publish requests.
    void end_session(detail::Session& session, StatusCode status,
                     std::vector<detail::Outgoing>& outgoing);
};

}  // namespace opcua
