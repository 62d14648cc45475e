// The session: the current channel, the session on it, the connection state and what the client
// learns of the server at connect.
#include <random>

#include "client_impl.hpp"
#include "opcua/node_ids.hpp"

namespace opcua {
namespace {

using client_detail::ChannelPtr;
using client_detail::milliseconds;

// Fills 32 bytes, one draw of random_device per byte, keeping the low 8 bits of each draw.
ByteString random_nonce() {
    std::random_device device;
    std::vector<uint8_t> bytes(32);
    for (auto& byte : bytes)
        byte = static_cast<uint8_t>(device());
    return ByteString(std::move(bytes));
}

}  // namespace

ConnectionState Client::Impl::state() const {
    std::lock_guard lock(session_mutex_);
    return state_;
}

void Client::Impl::set_state_callback(std::function<void(ConnectionState)> callback) {
    std::lock_guard lock(state_callback_mutex_);
    state_callback_ = std::move(callback);
}

OperationLimits Client::Impl::operation_limits() const {
    std::lock_guard lock(session_mutex_);
    return limits_;
}

std::vector<std::string> Client::Impl::namespace_array() const {
    std::lock_guard lock(session_mutex_);
    return namespaces_;
}

// Channel and state are read under one lock, so the pair matches a single moment.
std::pair<ChannelPtr, ConnectionState> Client::Impl::current_channel() const {
    std::lock_guard lock(session_mutex_);
    return {channel_, state_};
}

// Returns false once stopping has begun, so a channel opened during shutdown is not installed.
bool Client::Impl::adopt_channel(const ChannelPtr& channel) {
    std::lock_guard lock(session_mutex_);
    if (stopping_)
        return false;
    channel_ = channel;
    return true;
}

// Wakes both of the client's threads, which wait for states of their own; then tells the owner.
void Client::Impl::set_state(ConnectionState state) {
    {
        std::lock_guard lock(session_mutex_);
        // An unchanged state returns before anything is woken, so the callback runs only on a real
        // change.
        if (state_ == state)
            return;
        state_ = state;
    }
    wake_supervisor();
    wake_publisher();
    // The callback is copied under its own mutex and called with no lock held. It can therefore
    // call back into the client, for example `state()` or `set_state_callback`, without
    // deadlocking.
    std::function<void(ConnectionState)> callback;
    {
        std::lock_guard lock(state_callback_mutex_);
        callback = state_callback_;
    }
    if (callback)
        callback(state);
}

ChannelPtr Client::Impl::open_channel() {
    // Channel handles come from the same counter as subscription and item handles. The channel is
    // given a callback that wakes the supervisor.
    return client_detail::Channel::open(address_, url_, settings_, next_handle_.fetch_add(1),
                                        [this] { wake_supervisor(); });
}

// Returns true only if the old session was re-activated on `channel`. If re-activation fails, the
// token is cleared and a new session is created and activated. Server facts are read in either
// case.
bool Client::Impl::establish_session(const ChannelPtr& channel, bool try_reactivate) {
    auto timeout = settings_.connect_timeout;
    auto policy_id = anonymous_policy_id(channel, timeout);
    bool reactivated = false;
    if (try_reactivate) {
        try {
            activate_session(channel, policy_id, timeout);
            reactivated = true;
        } catch (const StatusError&) {
            std::lock_guard lock(session_mutex_);
            // Clearing the token makes the create path below start without the rejected session.
            authentication_token_ = NodeId();
        }
    }
    if (!reactivated) {
        CreateSessionRequest request;
        request.client_description.application_uri = settings_.application_uri;
        request.client_description.product_uri = settings_.application_uri;
        request.client_description.application_name =
            LocalizedText{"en", settings_.application_name};
        request.client_description.application_type = ApplicationType::Client;
        request.endpoint_url = url_;
        request.session_name = settings_.session_name;
        request.client_nonce = random_nonce();
        // The session timeout is requested in milliseconds, as a double.
        request.requested_session_timeout = double(settings_.session_timeout.count());
        request.max_response_message_size = 0;
        auto response = call<CreateSessionResponse>(request, timeout, channel);
        {
            std::lock_guard lock(session_mutex_);
            // The token is stored under the session lock before ActivateSession is sent.
            authentication_token_ = response.authentication_token;
        }
        activate_session(channel, policy_id, timeout);
    }
    read_server_facts(channel, timeout);
    return reactivated;
}

// Returns the policy id of the first anonymous token found on an endpoint whose mode and policy
// are both None. The error tells apart "no None endpoint" from "None endpoint without anonymous
// login".
std::string Client::Impl::anonymous_policy_id(const ChannelPtr& channel, milliseconds timeout) {
    GetEndpointsRequest request;
    request.endpoint_url = url_;
    request.profile_uris = {std::string(tcp::transport_profile_binary)};
    auto response = call<GetEndpointsResponse>(request, timeout, channel);
    bool none_endpoint = false;
    for (const auto& endpoint : response.endpoints) {
        if (endpoint.security_mode != MessageSecurityMode::None ||
            endpoint.security_policy_uri != tcp::security_policy_none) {
            continue;
        }
        none_endpoint = true;
        for (const auto& policy : endpoint.user_identity_tokens) {
            if (policy.token_type == UserTokenType::Anonymous)
                return policy.policy_id;
        }
    }
    if (!none_endpoint) {
        throw StatusError(status::BadSecurityPolicyRejected,
                          url_ + " offers no endpoint with security policy None");
    }
    throw StatusError(status::BadIdentityTokenRejected, url_ + " offers no anonymous login");
}

void Client::Impl::activate_session(const ChannelPtr& channel, const std::string& policy_id,
                                    milliseconds timeout) {
    ActivateSessionRequest request;
    request.locale_ids = {"en"};
    request.user_identity_token = to_extension_object(AnonymousIdentityToken{policy_id});
    call<ActivateSessionResponse>(request, timeout, channel);
}

void Client::Impl::read_server_facts(const ChannelPtr& channel, milliseconds timeout) {
    ReadRequest request;
    request.timestamps_to_return = TimestampsToReturn::Neither;
    // `limit(i)` below reads results by position, so this order must match it. Index 0 is the
    // namespace array, and indices 1 to 7 are the limits.
    for (uint32_t node :
         {id::Server_NamespaceArray, id::OperationLimits_MaxNodesPerRead,
          id::OperationLimits_MaxNodesPerWrite, id::OperationLimits_MaxNodesPerBrowse,
          id::OperationLimits_MaxMonitoredItemsPerCall,
          id::Server_ServerCapabilities_MaxBrowseContinuationPoints,
          id::OperationLimits_MaxNodesPerHistoryReadData,
          id::OperationLimits_MaxNodesPerMethodCall}) {
        request.nodes_to_read.push_back(client_detail::read_item(NodeId(node)));
    }
    auto response = call<ReadResponse>(request, timeout, channel);
    auto& results = response.results;
    // A wrong count would shift every limit onto the wrong field.
    if (results.size() != request.nodes_to_read.size()) {
        throw StatusError(status::BadUnknownResponse,
                          "server answered the wrong number of results");
    }
    // A limit becomes 0 if its read is bad, its value is not numeric, or the value is 0 or less or
    // at least 2^32. Fractions are truncated: 1000.0 gives 1000, 2.7 gives 2, and -1 or 5e9 give
    // 0. `history_read_raw` treats 0 as one batch.
    auto limit = [&](std::size_t index) -> uint32_t {
        if (results[index].status.is_bad())
            return 0;
        auto number = numeric_value(results[index].value);
        return number && *number > 0 && *number < 4294967296.0 ? static_cast<uint32_t>(*number) : 0;
    };
    std::lock_guard lock(session_mutex_);
    // The namespace table is replaced only when the server returns a string array. Otherwise the
    // previous table stays.
    if (const auto* names = results[0].value.get_if<std::vector<std::string>>())
        namespaces_ = *names;
    limits_.max_nodes_per_read = limit(1);
    limits_.max_nodes_per_write = limit(2);
    limits_.max_nodes_per_browse = limit(3);
    limits_.max_monitored_items_per_call = limit(4);
    limits_.max_browse_continuation_points = limit(5);
    limits_.max_nodes_per_history_read_data = limit(6);
    limits_.max_nodes_per_method_call = limit(7);
}

}  // namespace opcua
