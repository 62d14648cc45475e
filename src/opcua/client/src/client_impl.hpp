#pragma once
// The client's internals, shared by its layers, each in a source of its own:
//
//   channel.cpp        one connection: socket, secure channel, the calls pending on it, the reader
//   session.cpp        the current channel, the session on it (create, activate), the state and
//                      the server's facts; the one request call every service goes through
//   supervisor.cpp     token renewal, keep-alive, reconnect, the timer for missing items
//   subscriptions.cpp  the subscription table, the publish loop, re-creation after a new session
//   client.cpp         the public API: connect and disconnect, the raw service() call, the
//                      convenient calls and the splitting of large ones
//
// Each layer owns its lock. Lock order: a thread that holds one of these locks takes only locks
// further down the list, never one above it:
//
//   1. Impl::lifecycle_mutex_                connect and disconnect, one at a time
//   2. Impl::dispatch_mutex_                 data-change callbacks are running
//   3. Impl::subscription_operations_mutex_  create, delete and re-create, one at a time
//   4. Impl::subscriptions_mutex_            the subscription table
//   5. Impl::supervisor_mutex_               the supervisor's timers and its wake-up
//   6. Impl::session_mutex_                  state, current channel, token, server facts
//   7. Channel::pending_mutex_ or Channel::send_mutex_ (never both)
//   8. Impl::state_callback_mutex_
//
// Callbacks (data changes, state changes) run with none of these held except dispatch_mutex_,
// so a callback may call the client; it must not connect, disconnect or destroy it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "opcua/client.hpp"
#include "opcua/transport.hpp"

namespace opcua {
namespace client_detail {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline int64_t now_ticks() {
    return Clock::now().time_since_epoch().count();
}

inline Clock::time_point from_ticks(int64_t ticks) {
    return Clock::time_point(Clock::duration(ticks));
}

inline ReadValueId read_item(const NodeId& node, AttributeId attribute = AttributeId::Value) {
    ReadValueId item;
    item.node_id = node;
    item.attribute_id = static_cast<uint32_t>(attribute);
    return item;
}

// The response of `service` from its message: a ServiceFault or a bad service result throws.
template <class Response>
Response decode_response(const tcp::ReceivedMessage& message, std::string_view service) {
    Decoder decoder(message.body);
    auto type = decode_message_type(decoder);
    if (type == ServiceFault::binary_encoding_id) {
        ServiceFault fault;
        decode(decoder, fault);
        auto status = fault.response_header.service_result;
        throw StatusError(status, std::string(service) + " failed: " + status_name(status));
    }
    if (type != Response::binary_encoding_id) {
        throw StatusError(status::BadUnknownResponse,
                          std::string(service) + " answered with an unexpected message (" +
                              std::string(message_type_name(type)) + ")");
    }
    Response response;
    decode(decoder, response);
    auto status = response.response_header.service_result;
    if (status.is_bad())
        throw StatusError(status, std::string(service) + " failed: " + status_name(status));
    return response;
}

template <class Result>
void check_result_count(const std::vector<Result>& results, std::size_t operations) {
    if (results.size() != operations) {
        throw StatusError(status::BadUnknownResponse,
                          "server answered " + std::to_string(results.size()) + " results for " +
                              std::to_string(operations) + " operations");
    }
}

// Calls `run` on consecutive slices of `items` no longer than `limit` (0: no limit) and
// concatenates what each returns, so one logical call may span several requests.
template <class Result, class Item, class Run>
std::vector<Result> in_slices(std::vector<Item> items, uint32_t limit, Run run) {
    if (limit == 0 || items.size() <= limit) {
        auto operations = items.size();
        auto results = run(std::move(items));
        check_result_count(results, operations);
        return results;
    }
    std::vector<Result> results;
    results.reserve(items.size());
    for (std::size_t start = 0; start < items.size(); start += limit) {
        auto end = std::min<std::size_t>(items.size(), start + limit);
        std::vector<Item> part(std::make_move_iterator(items.begin() + std::ptrdiff_t(start)),
                               std::make_move_iterator(items.begin() + std::ptrdiff_t(end)));
        auto answers = run(std::move(part));
        check_result_count(answers, end - start);
        std::move(answers.begin(), answers.end(), std::back_inserter(results));
    }
    return results;
}

// One connection to the server: the socket, the secure channel over it and the calls waiting
// for their responses.
//
// No thread of its own reads the socket: a caller waiting for its response reads for everyone
// while no other caller does (leader and followers), so a lone caller gets its response without
// a thread switch. Calls are pending whenever the client is in use (the publish loop keeps one
// Publish outstanding, the keep-alive reads an idle server), so a closed connection is noticed
// all the same.
class Channel {
  public:
    // Connects to `address`, exchanges Hello and Acknowledge and opens the secure channel.
    // `on_lost` runs, with no lock held, whenever the channel ends.
    static std::shared_ptr<Channel> open(const tcp::EndpointAddress& address,
                                         const std::string& url, const ClientSettings& settings,
                                         uint32_t request_handle, std::function<void()> on_lost);

    // Sends `request` and waits for the message that answers it. A lost connection or a
    // response the server aborted throws; so does no answer within `timeout` (BadTimeout).
    template <Encodable Request>
    tcp::ReceivedMessage exchange(tcp::MessageKind kind, const Request& request,
                                  milliseconds timeout);

    // A new token for the channel, asked for before the current one expires.
    void renew_token(milliseconds timeout, uint32_t request_handle);
    // Says goodbye to the server (CloseSecureChannel); never throws.
    void send_close();
    // Ends the connection: wakes a caller reading the socket and fails every pending call. The
    // socket closes with the last user of the channel.
    void close();

    bool alive() const { return alive_; }
    Clock::time_point last_receive() const { return from_ticks(last_receive_); }
    Clock::time_point renew_at() const { return from_ticks(renew_at_); }

  private:
    struct Pending {
        bool done = false;
        StatusCode failure;
        std::string failure_text;
        tcp::ReceivedMessage message;
    };

    void open_secure_channel(SecurityTokenRequestType type, milliseconds timeout,
                             uint32_t request_handle);
    // Encodes `message` and sends it in chunks.
    template <Encodable Message>
    void send(tcp::MessageKind kind, uint32_t request_id, const Message& message);
    // Under send_mutex_: cuts send_body_ into chunks and sends them.
    void send_body(tcp::MessageKind kind, uint32_t request_id);
    tcp::ReceivedMessage await(uint32_t request_id, Pending& pending, std::string_view what,
                               milliseconds timeout);
    void forget(uint32_t request_id);
    bool read_message(Clock::time_point deadline);
    void deliver(tcp::ReceivedMessage message);
    void fail_pending(StatusCode status, const std::string& text);
    static void adopt_token(tcp::SecureChannel& channel, const tcp::ReceivedMessage& message);

    tcp::Socket socket_;
    milliseconds requested_lifetime_{0};
    std::function<void()> on_lost_;
    std::atomic<uint32_t> next_request_id_{1};
    std::atomic<bool> alive_{true};
    std::atomic<int64_t> last_receive_{now_ticks()};
    std::atomic<int64_t> renew_at_{Clock::time_point::max().time_since_epoch().count()};

    std::mutex send_mutex_;  // the sending side: the channel's tokens and sequence numbers
    tcp::SecureChannel send_channel_;
    // The message being sent, encoded and then cut into chunks. Kept from one request to the
    // next, so that sending allocates nothing once they have grown.
    std::vector<uint8_t> send_body_;
    std::vector<uint8_t> send_chunks_;

    std::mutex pending_mutex_;  // the calls waiting, who reads, why the channel ended
    std::unordered_map<uint32_t, Pending*> pending_;
    bool reading_ = false;
    std::condition_variable arrived_;  // a response came, the reader left or the end came
    std::string failure_;              // why it ended; set before alive_ turns false

    tcp::SecureChannel receive_channel_;  // the reading caller's only
    std::vector<uint8_t> chunk_;          // likewise
};

using ChannelPtr = std::shared_ptr<Channel>;

template <Encodable Request>
tcp::ReceivedMessage Channel::exchange(tcp::MessageKind kind, const Request& request,
                                       milliseconds timeout) {
    std::string_view what = Request::type_name;
    Pending pending;
    uint32_t request_id = next_request_id_.fetch_add(1);
    {
        std::lock_guard lock(pending_mutex_);
        if (!alive_) {
            throw StatusError(status::BadConnectionClosed,
                              std::string(what) + " failed: connection lost (" + failure_ + ")");
        }
        pending_.emplace(request_id, &pending);
    }
    try {
        send(kind, request_id, request);
    } catch (const StatusError& error) {
        forget(request_id);
        throw StatusError(error.status(), std::string(what) + " failed: " + error.what());
    } catch (...) {
        forget(request_id);  // `pending` lives on this stack frame
        throw;
    }
    return await(request_id, pending, what, timeout);
}

template <Encodable Message>
void Channel::send(tcp::MessageKind kind, uint32_t request_id, const Message& message) {
    std::lock_guard lock(send_mutex_);
    send_body_.clear();
    Encoder encoder(send_body_);
    encode_message(encoder, message);
    send_body(kind, request_id);
}

struct Item {
    MonitoredItemSettings settings;
    uint32_t server_id = 0;
    // The server did not know the node: created again later.
    bool missing = false;
};

struct Subscription {
    SubscriptionSettings settings;
    std::shared_ptr<DataChangeCallback> on_change;
    uint32_t server_id = 0;
    double revised_interval_ms = 0;
    uint32_t revised_keep_alive = 0;
    std::map<uint32_t, Item> items;  // by the client's item handle
};

}  // namespace client_detail

class Client::Impl {
  public:
    using ChannelPtr = client_detail::ChannelPtr;
    using milliseconds = std::chrono::milliseconds;

    explicit Impl(ClientSettings settings);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // client.cpp: lifecycle and the convenient calls
    void connect(std::string_view url);
    void disconnect() noexcept;
    const ClientSettings& settings() const { return settings_; }
    std::vector<BrowseResult> browse(const std::vector<BrowseDescription>& nodes,
                                     uint32_t max_references);
    std::vector<DataValue> read(std::vector<ReadValueId> items, TimestampsToReturn timestamps);
    std::vector<StatusCode> write(std::vector<WriteValue> items);

    // session.cpp
    ConnectionState state() const;
    void set_state_callback(std::function<void(ConnectionState)> callback);
    const std::string& endpoint_url() const { return url_; }
    OperationLimits operation_limits() const;
    std::vector<std::string> namespace_array() const;
    // Sends `request` on `channel` (the current one when empty, which must be connected) and
    // waits for its response. A ServiceFault or a bad service result throws.
    template <class Response, class Request>
    Response call(Request& request, milliseconds timeout, ChannelPtr channel = {});

    // subscriptions.cpp
    uint32_t create_subscription(const SubscriptionSettings& settings,
                                 DataChangeCallback on_change);
    std::vector<MonitoredItemResult> create_monitored_items(
        uint32_t handle, const std::vector<MonitoredItemSettings>& settings);
    void delete_monitored_items(uint32_t handle, const std::vector<uint32_t>& item_handles);
    void delete_subscription(uint32_t handle);

  private:
    // client.cpp
    // Tells both of the client's threads to end and waits until they have.
    void stop_threads();
    void follow_continuation_points(std::vector<BrowseResult>& results);

    // session.cpp
    ChannelPtr open_channel();
    // Returns true when the previous session was re-activated on the new channel (its
    // subscriptions live on), false when a new session had to be created.
    bool establish_session(const ChannelPtr& channel, bool try_reactivate);
    std::string anonymous_policy_id(const ChannelPtr& channel, milliseconds timeout);
    void activate_session(const ChannelPtr& channel, const std::string& policy_id,
                          milliseconds timeout);
    void read_server_facts(const ChannelPtr& channel, milliseconds timeout);
    // Makes `channel` the current one, unless the client is stopping (false then).
    bool adopt_channel(const ChannelPtr& channel);
    void set_state(ConnectionState state);
    std::pair<ChannelPtr, ConnectionState> current_channel() const;

    // supervisor.cpp
    void supervise();
    // Renews the token when due and probes an idle server; false when the connection is gone.
    bool keep_connection(const ChannelPtr& channel);
    void connection_lost(const ChannelPtr& channel);
    bool reconnect();
    void wake_supervisor();
    // Plans the next attempt for the missing items: from the first interval again when `anew`
    // (new items, a new session), else at twice the last one, bounded; none when none is missing.
    void plan_item_retry(bool missing, bool anew);

    // subscriptions.cpp
    void create_on_server(client_detail::Subscription& subscription, const ChannelPtr& channel);
    std::vector<MonitoredItemResult> create_items_on_server(
        uint32_t server_id, std::map<uint32_t, client_detail::Item>& items,
        const std::vector<uint32_t>& handles, const ChannelPtr& channel);
    std::pair<uint32_t, std::map<uint32_t, client_detail::Item>> subscription_copy(uint32_t handle);
    // After a new session: every subscription and its items again, under the same handles.
    void recreate_subscriptions(const ChannelPtr& channel);
    void store_item_ids(uint32_t handle, const std::map<uint32_t, client_detail::Item>& items);
    void schedule_item_retry(bool anew);
    void retry_missing_items(const ChannelPtr& channel);
    // Waits until no callback runs, unless a callback called this (it then ends first).
    void await_callbacks();
    void clear_subscriptions();
    milliseconds publish_timeout();
    // Under subscriptions_mutex_.
    bool has_active_subscription() const;
    void publish_loop();
    bool publish_once();
    void dispatch(const PublishResponse& response);
    bool deliver_changes(const PublishResponse& response);
    void wake_publisher();

    const ClientSettings settings_;
    // Handles of requests, subscriptions and monitored items; lock-free.
    std::atomic<uint32_t> next_handle_{1};
    // Set by disconnect (under session_mutex_, so that a reconnect in flight either sees it or
    // has already made its channel the current one) and read by both threads.
    std::atomic<bool> stopping_{false};

    // ---- API (client.cpp)
    std::mutex lifecycle_mutex_;
    // Written by connect() while the client's threads are stopped.
    std::string url_;
    tcp::EndpointAddress address_;
    std::thread supervisor_;
    std::thread publisher_;

    // ---- Session (session.cpp)
    mutable std::mutex session_mutex_;
    ConnectionState state_ = ConnectionState::Disconnected;
    ChannelPtr channel_;
    NodeId authentication_token_;
    OperationLimits limits_;
    std::vector<std::string> namespaces_;
    std::mutex state_callback_mutex_;
    std::function<void(ConnectionState)> state_callback_;

    // ---- Supervisor (supervisor.cpp)
    std::mutex supervisor_mutex_;
    std::condition_variable supervisor_wake_;
    // The next attempt to create the items whose node was missing, and the interval that led to it.
    client_detail::Clock::time_point retry_items_at_ = client_detail::Clock::time_point::max();
    milliseconds retry_items_interval_{0};

    // ---- Subscriptions (subscriptions.cpp)
    std::mutex subscription_operations_mutex_;
    // Held while callbacks run. A callback that deletes a subscription runs on the dispatching
    // thread, which already holds it: that call checks dispatching_thread_ instead of locking.
    std::mutex dispatch_mutex_;
    std::atomic<std::thread::id> dispatching_thread_;
    bool deleted_in_callback_ = false;  // the dispatching thread's only
    mutable std::mutex subscriptions_mutex_;
    std::condition_variable publish_wake_;
    std::map<uint32_t, client_detail::Subscription> subscriptions_;  // by the client's handle
    std::vector<SubscriptionAcknowledgement> acknowledgements_;
};

template <class Response, class Request>
Response Client::Impl::call(Request& request, milliseconds timeout, ChannelPtr channel) {
    {
        std::lock_guard lock(session_mutex_);
        if (!channel) {
            if (state_ != ConnectionState::Connected || !channel_) {
                throw StatusError(status::BadServerNotConnected,
                                  std::string(Request::type_name) + " failed: not connected to " +
                                      (url_.empty() ? std::string("a server") : url_));
            }
            channel = channel_;
        }
        // Discovery and session creation belong to no session; node-opcua takes a stale token
        // on them for a session moving to this channel.
        if constexpr (!std::is_same_v<Request, GetEndpointsRequest> &&
                      !std::is_same_v<Request, FindServersRequest> &&
                      !std::is_same_v<Request, CreateSessionRequest>) {
            request.request_header.authentication_token = authentication_token_;
        }
    }
    request.request_header.timestamp = DateTime::now();
    request.request_header.request_handle = next_handle_.fetch_add(1);
    request.request_header.timeout_hint = static_cast<uint32_t>(timeout.count());
    auto message = channel->exchange(tcp::MessageKind::Message, request, timeout);
    return client_detail::decode_response<Response>(message, Request::type_name);
}

}  // namespace opcua
