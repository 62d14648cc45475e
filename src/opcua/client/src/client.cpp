// The public API: connect and disconnect, the raw service() call, and the convenient calls, which
// split lists longer than the server's operation limits into several requests.
#include "client_impl.hpp"

namespace opcua {
namespace {

using client_detail::milliseconds;

std::string text_of(const NodeId& node) {
    return node.to_string();
}

// What a refused write most often means, to put beside the status name.
std::string_view write_refusal_hint(StatusCode status) {
    switch (status.code) {
        case status::BadTypeMismatch.code:
            return " (the value's type does not match the variable's data type)";
        case status::BadNotWritable.code:
            return " (the variable is not writable)";
        case status::BadUserAccessDenied.code:
            return " (this user may not write the variable)";
        case status::BadNodeIdUnknown.code:
            return " (no such node)";
        case status::BadOutOfRange.code:
            return " (the value is outside the variable's range)";
        default:
            return "";
    }
}

}  // namespace

// ---- Lifecycle ------------------------------------------------------------------------------

Client::Impl::Impl(ClientSettings settings) : settings_(std::move(settings)) {}

Client::Impl::~Impl() {
    disconnect();
}

void Client::Impl::connect(std::string_view url) {
    std::lock_guard lifecycle(lifecycle_mutex_);
    // Checked before the threads stop: a connected client that refuses keeps working.
    if (state() != ConnectionState::Disconnected)
        throw StatusError(status::BadInvalidState, "client is already connected");
    // Threads left from a connection lost without automatic reconnect.
    stop_threads();
    auto address = tcp::parse_endpoint_url(url);
    {
        std::lock_guard lock(session_mutex_);
        url_ = std::string(url);
    }
    address_ = address;
    auto channel = open_channel();
    try {
        establish_session(channel, false);
        // Subscriptions kept from a connection lost without automatic reconnect come back.
        recreate_subscriptions(channel);
    } catch (...) {
        channel->close();
        throw;
    }
    {
        std::lock_guard lock(session_mutex_);
        channel_ = channel;
        stopping_ = false;
    }
    set_state(ConnectionState::Connected);
    supervisor_ = std::thread([this] { supervise(); });
    publisher_ = std::thread([this] { publish_loop(); });
}

void Client::Impl::disconnect() noexcept {
    std::lock_guard lifecycle(lifecycle_mutex_);
    client_detail::ChannelPtr channel;
    bool was_connected = false;
    {
        std::lock_guard lock(session_mutex_);
        stopping_ = true;
        channel = channel_;
        was_connected = state_ == ConnectionState::Connected;
    }
    wake_supervisor();
    wake_publisher();
    if (channel && was_connected && channel->alive()) {
        try {
            CloseSessionRequest request;
            request.delete_subscriptions = true;
            call<CloseSessionResponse>(
                request, std::min(settings_.request_timeout, milliseconds(2000)), channel);
        } catch (const std::exception&) {
            // The session ends with its timeout on the server anyway.
        }
        channel->send_close();
    }
    if (channel)
        channel->close();
    stop_threads();
    {
        std::lock_guard lock(session_mutex_);
        channel_.reset();
        authentication_token_ = NodeId();
    }
    clear_subscriptions();
    set_state(ConnectionState::Disconnected);
}

void Client::Impl::stop_threads() {
    stopping_ = true;
    wake_supervisor();
    wake_publisher();
    if (supervisor_.joinable())
        supervisor_.join();
    if (publisher_.joinable())
        publisher_.join();
}

// ---- Browse, read, write: split by the operation limits --------------------------------------

std::vector<BrowseResult> Client::Impl::browse(const std::vector<BrowseDescription>& nodes,
                                               uint32_t max_references) {
    auto limits = operation_limits();
    uint32_t slice = limits.max_nodes_per_browse;
    // More nodes per request than continuation points would have the server refuse the rest.
    if (limits.max_browse_continuation_points != 0 &&
        (slice == 0 || limits.max_browse_continuation_points < slice)) {
        slice = limits.max_browse_continuation_points;
    }
    return client_detail::in_slices<BrowseResult>(
        nodes, slice, [&](std::vector<BrowseDescription> part) {
            BrowseRequest request;
            request.requested_max_references_per_node = max_references;
            request.nodes_to_browse = std::move(part);
            auto results = call<BrowseResponse>(request, settings_.request_timeout).results;
            follow_continuation_points(results);
            return results;
        });
}

void Client::Impl::follow_continuation_points(std::vector<BrowseResult>& results) {
    while (true) {
        BrowseNextRequest request;
        std::vector<std::size_t> owners;
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (!results[i].continuation_point.empty() && results[i].status_code.is_good()) {
                request.continuation_points.push_back(results[i].continuation_point);
                owners.push_back(i);
            }
        }
        if (owners.empty())
            return;
        auto next = call<BrowseNextResponse>(request, settings_.request_timeout).results;
        if (next.size() != owners.size()) {
            throw StatusError(status::BadUnknownResponse,
                              "BrowseNext answered the wrong number of results");
        }
        for (std::size_t i = 0; i < owners.size(); ++i) {
            auto& result = results[owners[i]];
            result.status_code = next[i].status_code;
            result.continuation_point = std::move(next[i].continuation_point);
            std::move(next[i].references.begin(), next[i].references.end(),
                      std::back_inserter(result.references));
        }
    }
}

std::vector<DataValue> Client::Impl::read(std::vector<ReadValueId> items,
                                          TimestampsToReturn timestamps) {
    return client_detail::in_slices<DataValue>(
        std::move(items), operation_limits().max_nodes_per_read,
        [&](std::vector<ReadValueId> part) {
            ReadRequest request;
            request.timestamps_to_return = timestamps;
            request.nodes_to_read = std::move(part);
            return call<ReadResponse>(request, settings_.request_timeout).results;
        });
}

std::vector<StatusCode> Client::Impl::write(std::vector<WriteValue> items) {
    return client_detail::in_slices<StatusCode>(
        std::move(items), operation_limits().max_nodes_per_write,
        [&](std::vector<WriteValue> part) {
            WriteRequest request;
            request.nodes_to_write = std::move(part);
            return call<WriteResponse>(request, settings_.request_timeout).results;
        });
}

// ---- Client -----------------------------------------------------------------------------------

Client::Client(ClientSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
Client::~Client() = default;

void Client::connect(std::string_view endpoint_url) {
    impl_->connect(endpoint_url);
}
void Client::disconnect() {
    impl_->disconnect();
}
ConnectionState Client::state() const {
    return impl_->state();
}
void Client::set_state_callback(std::function<void(ConnectionState)> callback) {
    impl_->set_state_callback(std::move(callback));
}
const std::string& Client::endpoint_url() const {
    return impl_->endpoint_url();
}
OperationLimits Client::operation_limits() const {
    return impl_->operation_limits();
}
std::vector<std::string> Client::namespace_array() const {
    return impl_->namespace_array();
}

template <ServiceRequest Request>
ResponseTo<Request> Client::service(Request request, std::chrono::milliseconds timeout) {
    if (timeout == milliseconds::zero())
        timeout = impl_->settings().request_timeout;
    return impl_->call<ResponseTo<Request>>(request, timeout);
}

// service() is compiled here, where Impl is known, for every request it accepts.
template <class... Messages>
constexpr std::size_t count_service_requests(TypeList<Messages...>) {
    return (std::size_t(ServiceRequest<Messages>) + ...);
}
static_assert(count_service_requests(ServiceMessages{}) == 22,
              "a service message came or went: instantiate service() for it below");

template GetEndpointsResponse Client::service(GetEndpointsRequest, milliseconds);
template FindServersResponse Client::service(FindServersRequest, milliseconds);
template BrowseResponse Client::service(BrowseRequest, milliseconds);
template BrowseNextResponse Client::service(BrowseNextRequest, milliseconds);
template TranslateBrowsePathsToNodeIdsResponse Client::service(TranslateBrowsePathsToNodeIdsRequest,
                                                               milliseconds);
template RegisterNodesResponse Client::service(RegisterNodesRequest, milliseconds);
template UnregisterNodesResponse Client::service(UnregisterNodesRequest, milliseconds);
template ReadResponse Client::service(ReadRequest, milliseconds);
template HistoryReadResponse Client::service(HistoryReadRequest, milliseconds);
template CallResponse Client::service(CallRequest, milliseconds);
template WriteResponse Client::service(WriteRequest, milliseconds);
template CreateSubscriptionResponse Client::service(CreateSubscriptionRequest, milliseconds);
template ModifySubscriptionResponse Client::service(ModifySubscriptionRequest, milliseconds);
template SetPublishingModeResponse Client::service(SetPublishingModeRequest, milliseconds);
template DeleteSubscriptionsResponse Client::service(DeleteSubscriptionsRequest, milliseconds);
template TransferSubscriptionsResponse Client::service(TransferSubscriptionsRequest, milliseconds);
template CreateMonitoredItemsResponse Client::service(CreateMonitoredItemsRequest, milliseconds);
template ModifyMonitoredItemsResponse Client::service(ModifyMonitoredItemsRequest, milliseconds);
template SetMonitoringModeResponse Client::service(SetMonitoringModeRequest, milliseconds);
template DeleteMonitoredItemsResponse Client::service(DeleteMonitoredItemsRequest, milliseconds);
template PublishResponse Client::service(PublishRequest, milliseconds);
template RepublishResponse Client::service(RepublishRequest, milliseconds);

std::vector<ReferenceDescription> Client::browse(const NodeId& node, const BrowseOptions& options) {
    BrowseDescription description;
    description.node_id = node;
    description.browse_direction = options.direction;
    description.reference_type_id = options.reference_type;
    description.include_subtypes = options.include_subtypes;
    description.node_class_mask = options.node_class_mask;
    description.result_mask = options.result_mask;
    auto results = impl_->browse({description}, options.max_references_per_node);
    if (results.at(0).status_code.is_bad()) {
        throw StatusError(results[0].status_code, "browse of " + text_of(node) + " failed: " +
                                                      status_name(results[0].status_code));
    }
    return std::move(results[0].references);
}

std::vector<BrowseResult> Client::browse(const std::vector<BrowseDescription>& nodes,
                                         uint32_t max_references_per_node) {
    return impl_->browse(nodes, max_references_per_node);
}

std::vector<DataValue> Client::read(const std::vector<ReadValueId>& items,
                                    TimestampsToReturn timestamps) {
    return impl_->read(items, timestamps);
}

std::vector<DataValue> Client::read_values(const std::vector<NodeId>& nodes) {
    std::vector<ReadValueId> items(nodes.size());  // Value attributes, built in place
    for (std::size_t i = 0; i < nodes.size(); ++i)
        items[i].node_id = nodes[i];
    return impl_->read(std::move(items), TimestampsToReturn::Both);
}

DataValue Client::read_attribute(const NodeId& node, AttributeId attribute) {
    return impl_->read({client_detail::read_item(node, attribute)}, TimestampsToReturn::Both).at(0);
}

Variant Client::read_value(const NodeId& node) {
    auto value = read_attribute(node, AttributeId::Value);
    if (value.status.is_bad()) {
        throw StatusError(value.status,
                          "read of " + text_of(node) + " failed: " + status_name(value.status));
    }
    return std::move(value.value);
}

std::vector<StatusCode> Client::write(const std::vector<WriteValue>& items) {
    return impl_->write(items);
}

void Client::write_value(const NodeId& node, const Variant& value) {
    WriteValue item;
    item.node_id = node;
    item.attribute_id = static_cast<uint32_t>(AttributeId::Value);
    item.value.value = value;
    auto status = impl_->write({item}).at(0);
    if (status.is_bad()) {
        throw StatusError(status, "write of a " + std::string(builtin_type_name(value.type())) +
                                      (value.is_array() ? " array" : "") + " to " + text_of(node) +
                                      " refused by the server: " + status_name(status) +
                                      std::string(write_refusal_hint(status)));
    }
}

uint32_t Client::create_subscription(const SubscriptionSettings& settings,
                                     DataChangeCallback on_change) {
    return impl_->create_subscription(settings, std::move(on_change));
}

std::vector<MonitoredItemResult> Client::create_monitored_items(
    uint32_t subscription, const std::vector<MonitoredItemSettings>& items) {
    return impl_->create_monitored_items(subscription, items);
}

void Client::delete_monitored_items(uint32_t subscription, const std::vector<uint32_t>& items) {
    impl_->delete_monitored_items(subscription, items);
}

void Client::delete_subscription(uint32_t subscription) {
    impl_->delete_subscription(subscription);
}

}  // namespace opcua
