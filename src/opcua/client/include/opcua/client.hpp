#pragma once
// opcua::Client: one session with one OPC UA server over opc.tcp (security policy None,
// anonymous user).
//
// Layers, top to bottom:
//   convenient calls  browse (follows continuation points), read, write, subscriptions; large
//                     lists are split by the server's operation limits
//   raw services      service(XxxRequest) -> XxxResponse, one template for every OPC UA service;
//                     the client fills in the request header (session token, handle, timeout
//                     hint)
//   connection        secure channel with token renewal at 75 % of its lifetime, keep-alive,
//                     automatic reconnect that restores the session and its subscriptions
//
// Every failure throws opcua::StatusError whose status() is the OPC UA status code and whose
// what() says what failed and why ("write of ns=2;s=Int32 refused: BadTypeMismatch ..."). All
// members may be called from several threads at once; calls run concurrently on the one channel.
// Data-change callbacks run on the client's own publish thread, one at a time, in arrival order;
// a callback may call the client but must not destroy it. Once delete_subscription() or
// disconnect() has returned, no callback of that subscription runs any more.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "opcua/messages.hpp"
#include "opcua/node_ids.hpp"
#include "opcua/status.hpp"
#include "opcua/types.hpp"

namespace opcua {

struct ClientSettings {
    std::string application_name = "workbench OPC UA client";
    std::string application_uri = "urn:workbench:opcua:client";
    std::string session_name = "workbench session";
    // Establishing the TCP connection and each step of the handshake.
    std::chrono::milliseconds connect_timeout{3000};
    // Default time a service call waits for its response.
    std::chrono::milliseconds request_timeout{10000};
    // Requested secure channel token lifetime; renewed at 75 % of what the server grants.
    std::chrono::milliseconds secure_channel_lifetime{600000};
    std::chrono::milliseconds session_timeout{60000};
    // With no message from the server for this long, the client reads the server state; no
    // answer within keep_alive_timeout means the connection is lost.
    std::chrono::milliseconds keep_alive_interval{2000};
    std::chrono::milliseconds keep_alive_timeout{3000};
    // After a lost connection the client reconnects by itself, restores (or re-creates) the
    // session and re-creates subscriptions and monitored items. Attempts are spaced
    // reconnect_interval apart, doubling up to reconnect_interval_max.
    bool auto_reconnect = true;
    std::chrono::milliseconds reconnect_interval{250};
    std::chrono::milliseconds reconnect_interval_max{4000};
    // A monitored item refused with BadNodeIdUnknown (its node may come later: a gateway that
    // restarted before its model returned) is kept and created again, first after
    // missing_item_retry_interval, then at doubling intervals up to missing_item_retry_max, and
    // after every reconnect; its data changes arrive under its handle once it exists.
    std::chrono::milliseconds missing_item_retry_interval{500};
    std::chrono::milliseconds missing_item_retry_max{10000};
    // Transport buffers offered in the Hello; the server may grant less.
    uint32_t receive_buffer_size = 1u << 20;
    uint32_t send_buffer_size = 1u << 20;
    uint32_t max_message_size = 64u * 1024u * 1024u;
};

enum class ConnectionState {
    Disconnected,  // never connected, or disconnect() was called
    Connected,     // session active
    Reconnecting,  // the connection was lost; calls fail with BadServerNotConnected meanwhile
};

// The server's OperationLimits read at connect (0: the server sets no limit).
struct OperationLimits {
    uint32_t max_nodes_per_read = 0;
    uint32_t max_nodes_per_write = 0;
    uint32_t max_nodes_per_browse = 0;
    uint32_t max_monitored_items_per_call = 0;
    uint32_t max_browse_continuation_points = 0;
    uint32_t max_nodes_per_history_read_data = 0;
    uint32_t max_nodes_per_method_call = 0;
};

namespace client_detail {

// True when `response` names the answer to `request` ("ReadRequest", "ReadResponse").
constexpr bool answers(std::string_view request, std::string_view response) {
    constexpr std::string_view request_suffix = "Request";
    constexpr std::string_view response_suffix = "Response";
    return request.ends_with(request_suffix) && response.ends_with(response_suffix) &&
           request.substr(0, request.size() - request_suffix.size()) ==
               response.substr(0, response.size() - response_suffix.size());
}

template <class Request, class Message, class... Rest>
consteval auto response_type(TypeList<Message, Rest...>) {
    if constexpr (answers(Request::type_name, Message::type_name))
        return std::type_identity<Message>{};
    else if constexpr (sizeof...(Rest) > 0)
        return response_type<Request>(TypeList<Rest...>{});
    else
        return std::type_identity<void>{};
}

}  // namespace client_detail

// The message that answers a service request, by the standard's names (ReadRequest: ReadResponse).
template <class Request>
using ResponseTo =
    typename decltype(client_detail::response_type<Request>(ServiceMessages{}))::type;

namespace client_detail {

template <class Message>
concept NamedMessage = requires {
    { Message::type_name } -> std::convertible_to<std::string_view>;
};

template <class Request>
consteval bool sent_by_service() {
    if constexpr (!std::string_view(Request::type_name).ends_with("Request")) {
        return false;
    } else {
        return !std::is_void_v<ResponseTo<Request>> &&
               !std::is_same_v<Request, OpenSecureChannelRequest> &&
               !std::is_same_v<Request, CloseSecureChannelRequest> &&
               !std::is_same_v<Request, CreateSessionRequest> &&
               !std::is_same_v<Request, ActivateSessionRequest> &&
               !std::is_same_v<Request, CloseSessionRequest>;
    }
}

}  // namespace client_detail

// A request that service() sends: a service message with a response, other than those that open
// and close the secure channel and the session, which the client sends itself.
template <class Request>
concept ServiceRequest = client_detail::NamedMessage<Request> &&
    client_detail::sent_by_service<Request>();

struct BrowseOptions {
    BrowseDirection direction = BrowseDirection::Forward;
    NodeId reference_type = NodeId(id::HierarchicalReferences);
    bool include_subtypes = true;
    uint32_t node_class_mask = 0;  // 0: every node class
    uint32_t result_mask = browse_result::all;
    // References per result the client asks for (0: the server decides).
    uint32_t max_references_per_node = 0;
};

struct SubscriptionSettings {
    double publishing_interval_ms = 500;
    uint32_t lifetime_count = 60;
    uint32_t max_keep_alive_count = 10;
    uint32_t max_notifications_per_publish = 0;
    uint8_t priority = 0;
};

struct MonitoredItemSettings {
    NodeId node_id;
    AttributeId attribute = AttributeId::Value;
    // -1: the subscription's publishing interval; 0: every value the server stores, where the
    // server can do so (it revises the interval to 0 then).
    double sampling_interval_ms = -1;
    // Values kept between two publishing cycles; when full, the oldest goes (or, without
    // discard_oldest, the newest replaces the last) and the value next to the gap carries the
    // Overflow bit (StatusCode::has_overflow()).
    uint32_t queue_size = 1;
    bool discard_oldest = true;
    // What counts as a change: with StatusValueTimestamp a new source time stamp alone does.
    DataChangeTrigger trigger = DataChangeTrigger::StatusValue;
};

struct MonitoredItemResult {
    // Good when the server created the item; BadNodeIdUnknown keeps the item for later (see
    // ClientSettings::missing_item_retry_interval); any other bad status drops it.
    StatusCode status;
    uint32_t item = 0;  // the client's handle of the item, stable across reconnects
    double revised_sampling_interval_ms = 0;
    uint32_t revised_queue_size = 0;
};

// One data change: `subscription` and `item` are the client's handles (stable across
// reconnects, unlike the server's ids).
struct DataChange {
    uint32_t subscription = 0;
    uint32_t item = 0;
    NodeId node_id;
    DataValue value;
};
using DataChangeCallback = std::function<void(const DataChange&)>;

// A read of raw history. A null time is "not specified": give two of start, end and
// max_values. Start after end reads backward (newest first), as does an end with no start.
struct RawHistoryQuery {
    DateTime start{};
    DateTime end{};
    // Values per node in all (0: all there are); the read stops there and releases the
    // server's continuation point.
    uint32_t max_values = 0;
    // With the bounding values: the last value at or before the start and the first at or after
    // the end (BadBoundNotFound, at the bound's time, when the server has none).
    bool return_bounds = false;
    // Values per node and call, asked of the server (0: max_values); more come in further calls.
    uint32_t values_per_call = 0;
    TimestampsToReturn timestamps = TimestampsToReturn::Source;
};

struct HistoryValues {
    // Good (or GoodNoData) when every value was read; a bad status stops that node's read and
    // keeps the values read before it.
    StatusCode status;
    std::vector<DataValue> values;
};

// Hears the values of node `index` as each response brings them; false stops that node's read.
using HistoryCallback = std::function<bool(std::size_t index, std::vector<DataValue>& values)>;

// A method call the server refused: status() is the call's status, input_results() the status
// of each input when the server judged them one by one (BadTypeMismatch ...), else empty.
class MethodCallError : public StatusError {
  public:
    MethodCallError(StatusCode status, const std::string& what,
                    std::vector<StatusCode> input_results)
        : StatusError(status, what), input_results_(std::move(input_results)) {}
    const std::vector<StatusCode>& input_results() const { return input_results_; }

  private:
    std::vector<StatusCode> input_results_;
};

class Client {
  public:
    explicit Client(ClientSettings settings = {});
    ~Client();  // disconnects
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Opens the secure channel and an anonymous session on "opc.tcp://host:port[/path]".
    // A malformed URL throws BadTcpEndpointUrlInvalid; an unreachable host fails within
    // connect_timeout with BadCommunicationError. The host dialled is kept even when the server
    // advertises its endpoint under another name.
    void connect(std::string_view endpoint_url);
    // Closes the session (deleting its subscriptions) and the channel. Never throws.
    void disconnect();

    ConnectionState state() const;
    // Called at every change of state, on the thread that made it: the caller of connect() or
    // disconnect(), or the client's own thread when it loses or regains the connection.
    void set_state_callback(std::function<void(ConnectionState)> callback);
    const std::string& endpoint_url() const;
    OperationLimits operation_limits() const;
    // The server's NamespaceArray, read at connect and after each reconnect.
    std::vector<std::string> namespace_array() const;

    // ---- Raw services ---------------------------------------------------------------------
    // Sends any service request (ReadRequest, CreateSubscriptionRequest, PublishRequest, ...)
    // and returns its response; timeout 0 means request_timeout.
    template <ServiceRequest Request>
    ResponseTo<Request> service(Request request,
                                std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

    // ---- Browse -----------------------------------------------------------------------------
    // Every reference of `node`, following continuation points to the end.
    std::vector<ReferenceDescription> browse(const NodeId& node, const BrowseOptions& options = {});
    // One result per description, in order; split by MaxNodesPerBrowse. A node the server
    // refuses gives a BrowseResult with its bad status and no references.
    std::vector<BrowseResult> browse(const std::vector<BrowseDescription>& nodes,
                                     uint32_t max_references_per_node = 0);

    // ---- Read -------------------------------------------------------------------------------
    // One DataValue per item, in order, split by MaxNodesPerRead. Per-item failures are the
    // DataValue's status; only a failure of the whole call throws.
    std::vector<DataValue> read(const std::vector<ReadValueId>& items,
                                TimestampsToReturn timestamps = TimestampsToReturn::Both);
    std::vector<DataValue> read_values(const std::vector<NodeId>& nodes);
    DataValue read_attribute(const NodeId& node, AttributeId attribute);
    // The Value attribute; throws when the server answers with a bad status.
    Variant read_value(const NodeId& node);

    // ---- Write ------------------------------------------------------------------------------
    // One status per item, in order, split by MaxNodesPerWrite.
    std::vector<StatusCode> write(const std::vector<WriteValue>& items);
    // Writes the Value attribute; throws StatusError naming the node, the value's type and the
    // server's status when the server refuses it.
    void write_value(const NodeId& node, const Variant& value);

    // ---- History ----------------------------------------------------------------------------
    // HistoryRead of raw values of each node, following continuation points until each node's
    // read is done; one result per node, in order. Continuation points are released when a read
    // stops early (max_values reached, the callback said stop, or an error, which then throws).
    std::vector<HistoryValues> history_read_raw(const std::vector<NodeId>& nodes,
                                                const RawHistoryQuery& query);
    // The same, handing each response's values to on_values; returns each node's status.
    std::vector<StatusCode> history_read_raw(const std::vector<NodeId>& nodes,
                                             const RawHistoryQuery& query,
                                             const HistoryCallback& on_values);
    // One node; throws StatusError naming the node when the server refuses the read.
    std::vector<DataValue> history_read_raw(const NodeId& node, const RawHistoryQuery& query);

    // ---- Methods ----------------------------------------------------------------------------
    // Calls `method` of `object` and returns its outputs; throws MethodCallError naming the
    // method and the status when the server refuses the call. Timeout 0 means request_timeout;
    // a method that runs long needs a longer one.
    std::vector<Variant> call(const NodeId& object, const NodeId& method,
                              const std::vector<Variant>& inputs,
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
    // One result per call, in order, split by MaxNodesPerMethodCall; a refused call is its
    // result's status.
    std::vector<CallMethodResult> call(
        const std::vector<CallMethodRequest>& calls,
        std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

    // ---- Subscriptions ----------------------------------------------------------------------
    // Returns the client's handle of the new subscription; `on_change` receives its data changes.
    uint32_t create_subscription(const SubscriptionSettings& settings,
                                 DataChangeCallback on_change);
    // One result per item, in order, split by MaxMonitoredItemsPerCall.
    std::vector<MonitoredItemResult> create_monitored_items(
        uint32_t subscription, const std::vector<MonitoredItemSettings>& items);
    void delete_monitored_items(uint32_t subscription, const std::vector<uint32_t>& items);
    void delete_subscription(uint32_t subscription);

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace opcua
