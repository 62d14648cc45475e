// Discovery, session, view and attribute services.
#include <cmath>

#include "opcua/node_ids.hpp"
#include "server_impl.hpp"

namespace opcua {

using detail::RequestContext;
using detail::Session;

namespace {

constexpr std::string_view anonymous_policy_id = "anonymous";
// A browse path target's remaining path index when the whole path was followed.
constexpr uint32_t whole_path_followed = 0xFFFFFFFFu;

void check_timestamps(TimestampsToReturn timestamps) {
    auto value = static_cast<int32_t>(timestamps);
    if (value < 0 || value > static_cast<int32_t>(TimestampsToReturn::Neither)) {
        throw StatusError(status::BadTimestampsToReturnInvalid, "invalid TimestampsToReturn");
    }
}

}  // namespace

std::shared_ptr<Session> Server::Impl::find_session(const RequestContext& context,
                                                    const RequestHeader& header) {
    std::lock_guard lock(state_mutex);
    auto found = sessions.find(header.authentication_token);
    if (found == sessions.end()) {
        throw StatusError(status::BadSessionIdInvalid, "unknown session");
    }
    auto& session = found->second;
    if (!session->activated) {
        throw StatusError(status::BadSessionNotActivated, "session not activated");
    }
    if (session->channel_id != context.connection->channel.channel_id) {
        throw StatusError(status::BadSecureChannelIdInvalid, "session bound to another channel");
    }
    session->last_activity = Clock::now();
    return session;
}

ByteString Server::Impl::random_bytes(std::size_t count) {
    ByteString bytes;
    bytes.data.resize(count);
    for (auto& byte : bytes.data)
        byte = static_cast<uint8_t>(random());
    return bytes;
}

ApplicationDescription Server::Impl::application_description() const {
    ApplicationDescription description;
    description.application_uri = config.application_uri;
    description.product_uri = config.product_uri;
    description.application_name = LocalizedText{"", config.application_name};
    description.application_type = ApplicationType::Server;
    description.discovery_urls = {endpoint_url()};
    return description;
}

EndpointDescription Server::Impl::endpoint_description() const {
    EndpointDescription endpoint;
    endpoint.endpoint_url = endpoint_url();
    endpoint.server = application_description();
    endpoint.security_mode = MessageSecurityMode::None;
    endpoint.security_policy_uri = std::string(tcp::security_policy_none);
    UserTokenPolicy anonymous;
    anonymous.policy_id = std::string(anonymous_policy_id);
    anonymous.token_type = UserTokenType::Anonymous;
    endpoint.user_identity_tokens = {anonymous};
    endpoint.transport_profile_uri = std::string(tcp::transport_profile_binary);
    endpoint.security_level = 0;
    return endpoint;
}

GetEndpointsResponse Server::Impl::get_endpoints(RequestContext&, Session*,
                                                 GetEndpointsRequest& request) {
    GetEndpointsResponse response;
    bool binary_wanted = request.profile_uris.empty() ||
                         std::find(request.profile_uris.begin(), request.profile_uris.end(),
                                   tcp::transport_profile_binary) != request.profile_uris.end();
    if (binary_wanted)
        response.endpoints.push_back(endpoint_description());
    return response;
}

FindServersResponse Server::Impl::find_servers(RequestContext&, Session*,
                                               FindServersRequest& request) {
    FindServersResponse response;
    if (request.server_uris.empty() ||
        std::find(request.server_uris.begin(), request.server_uris.end(), config.application_uri) !=
            request.server_uris.end()) {
        response.servers.push_back(application_description());
    }
    return response;
}

CreateSessionResponse Server::Impl::create_session(RequestContext& context, Session*,
                                                   CreateSessionRequest& request) {
    CreateSessionResponse response;
    auto session = std::make_shared<Session>();
    auto requested = request.requested_session_timeout;
    session->timeout_ms = std::isfinite(requested)
                              ? std::clamp(requested, config.limits.min_session_timeout_ms,
                                           config.limits.max_session_timeout_ms)
                              : config.limits.max_session_timeout_ms;
    session->last_activity = Clock::now();
    session->channel_id = context.connection->channel.channel_id;
    std::vector<detail::Outgoing> outgoing;
    {
        std::lock_guard lock(state_mutex);
        if (sessions.size() >= config.limits.max_sessions && !reclaim_session(outgoing)) {
            throw StatusError(status::BadTooManySessions, "too many sessions");
        }
        session->session_id = NodeId(1, next_session_number++);
        session->authentication_token = NodeId(1, random_bytes(32));
        response.server_nonce = random_bytes(32);
        sessions[session->authentication_token] = session;
    }
    send_outgoing(outgoing);
    response.session_id = session->session_id;
    response.authentication_token = session->authentication_token;
    response.revised_session_timeout = session->timeout_ms;
    response.server_endpoints = {endpoint_description()};
    response.max_request_message_size = config.limits.max_message_size;
    return response;
}

bool Server::Impl::reclaim_session(std::vector<detail::Outgoing>& outgoing) {
    // A session whose connection is gone would otherwise keep its slot until its timeout; the
    // one unused longest goes first.
    auto orphan = sessions.end();
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if (it->second->channel_id == 0 &&
            (orphan == sessions.end() ||
             it->second->last_activity < orphan->second->last_activity)) {
            orphan = it;
        }
    }
    if (orphan == sessions.end())
        return false;
    auto session = orphan->second;
    sessions.erase(orphan);
    end_session(*session, status::BadSessionClosed, outgoing);
    return true;
}

ActivateSessionResponse Server::Impl::activate_session(RequestContext& context, Session*,
                                                       ActivateSessionRequest& request) {
    const auto& token = request.user_identity_token;
    // Anonymous users only; a missing token means anonymous as well.
    if (!token.empty() && !from_extension_object<AnonymousIdentityToken>(token, decode_limits)) {
        throw StatusError(status::BadIdentityTokenRejected, "only anonymous users are accepted");
    }
    ActivateSessionResponse response;
    std::lock_guard lock(state_mutex);
    auto found = sessions.find(request.request_header.authentication_token);
    if (found == sessions.end()) {
        throw StatusError(status::BadSessionIdInvalid, "unknown session");
    }
    auto& session = *found->second;
    // Activation binds the session to the channel it arrives on (also after a reconnect);
    // Publish requests left from the old channel could never be answered.
    session.channel_id = context.connection->channel.channel_id;
    std::erase_if(session.publish_queue,
                  [&](const auto& pending) { return pending.connection != context.connection; });
    session.activated = true;
    session.last_activity = Clock::now();
    response.server_nonce = random_bytes(32);
    return response;
}

CloseSessionResponse Server::Impl::close_session(RequestContext& context, Session*,
                                                 CloseSessionRequest& request) {
    std::vector<detail::Outgoing> outgoing;
    {
        std::lock_guard lock(state_mutex);
        auto found = sessions.find(request.request_header.authentication_token);
        if (found == sessions.end() ||
            found->second->channel_id != context.connection->channel.channel_id) {
            throw StatusError(status::BadSessionIdInvalid, "unknown session");
        }
        auto session = found->second;
        sessions.erase(found);
        end_session(*session, status::BadSessionClosed, outgoing);
    }
    send_outgoing(outgoing);
    return {};
}

BrowseResponse Server::Impl::browse(RequestContext&, Session* session, BrowseRequest& request) {
    detail::check_operation_count(request.nodes_to_browse.size(),
                                  config.limits.max_nodes_per_browse);
    if (!request.view.view_id.is_null()) {
        throw StatusError(status::BadViewIdUnknown, "no views");
    }
    auto limit = config.limits.max_references_per_browse;
    auto per_node = request.requested_max_references_per_node == 0
                        ? limit
                        : std::min(request.requested_max_references_per_node, limit);
    BrowseResponse response;
    response.results.resize(request.nodes_to_browse.size());
    // Results too long for one response, continued in BrowseNext.
    std::vector<std::pair<std::size_t, std::vector<ReferenceDescription>>> continued;
    {
        std::shared_lock lock(space.mutex());
        for (std::size_t i = 0; i < request.nodes_to_browse.size(); ++i) {
            const auto& description = request.nodes_to_browse[i];
            auto& result = response.results[i];
            const auto& type = description.reference_type_id;
            if (space.find(description.node_id) == nullptr) {
                result.status_code = status::BadNodeIdUnknown;
            } else if (static_cast<uint32_t>(description.browse_direction) > 2) {
                result.status_code = status::BadBrowseDirectionInvalid;
            } else if (!type.is_null() &&
                       (space.find(type) == nullptr ||
                        space.find(type)->node_class != NodeClass::ReferenceType)) {
                result.status_code = status::BadReferenceTypeIdInvalid;
            } else {
                space.browse(description, result.references);
                if (result.references.size() > per_node) {
                    continued.emplace_back(
                        i, std::vector<ReferenceDescription>(
                               std::make_move_iterator(result.references.begin() + per_node),
                               std::make_move_iterator(result.references.end())));
                    result.references.resize(per_node);
                }
            }
        }
    }
    if (!continued.empty()) {
        std::lock_guard lock(state_mutex);
        for (auto& [index, remaining] : continued) {
            auto& result = response.results[index];
            auto key = new_continuation_point(*session);
            if (key.data.empty()) {
                result.status_code = status::BadNoContinuationPoints;
                result.references.clear();
                continue;
            }
            session->continuation_points[key.data] =
                detail::ContinuationPoint{std::move(remaining), 0, per_node};
            result.continuation_point = std::move(key);
        }
    }
    return response;
}

ByteString Server::Impl::new_continuation_point(const Session& session) {
    if (session.continuation_points.size() >= config.limits.max_continuation_points_per_session)
        return {};
    auto key = random_bytes(8);
    auto number = next_continuation_point++;
    std::memcpy(key.data.data(), &number, 4);
    return key;
}

BrowseNextResponse Server::Impl::browse_next(RequestContext&, Session* session,
                                             BrowseNextRequest& request) {
    detail::check_operation_count(request.continuation_points.size(),
                                  config.limits.max_nodes_per_browse);
    BrowseNextResponse response;
    response.results.resize(request.continuation_points.size());
    std::lock_guard lock(state_mutex);
    for (std::size_t i = 0; i < request.continuation_points.size(); ++i) {
        auto& result = response.results[i];
        const auto& key = request.continuation_points[i];
        auto found = session->continuation_points.find(key.data);
        auto* point_of_browse = found == session->continuation_points.end()
                                    ? nullptr
                                    : std::get_if<detail::ContinuationPoint>(&found->second);
        if (point_of_browse == nullptr) {
            result.status_code = status::BadContinuationPointInvalid;
            continue;
        }
        if (request.release_continuation_points) {
            session->continuation_points.erase(found);
            continue;
        }
        auto& point = *point_of_browse;
        auto count = std::min<std::size_t>(point.max_per_call, point.remaining.size() - point.next);
        auto first = point.remaining.begin() + std::ptrdiff_t(point.next);
        result.references.assign(std::make_move_iterator(first),
                                 std::make_move_iterator(first + std::ptrdiff_t(count)));
        point.next += count;
        if (point.next < point.remaining.size()) {
            result.continuation_point = key;
        } else {
            session->continuation_points.erase(found);
        }
    }
    return response;
}

TranslateBrowsePathsToNodeIdsResponse Server::Impl::translate(
    RequestContext&, Session*, TranslateBrowsePathsToNodeIdsRequest& request) {
    detail::check_operation_count(request.browse_paths.size(),
                                  config.limits.max_nodes_per_translate);
    TranslateBrowsePathsToNodeIdsResponse response;
    response.results.resize(request.browse_paths.size());
    std::shared_lock lock(space.mutex());
    for (std::size_t i = 0; i < request.browse_paths.size(); ++i) {
        const auto& path = request.browse_paths[i];
        auto& result = response.results[i];
        if (space.find(path.starting_node) == nullptr) {
            result.status_code = status::BadNodeIdUnknown;
            continue;
        }
        if (path.relative_path.elements.empty()) {
            result.status_code = status::BadNothingToDo;
            continue;
        }
        std::vector<NodeId> current = {path.starting_node};
        for (const auto& element : path.relative_path.elements) {
            if (element.target_name.name.empty()) {
                result.status_code = status::BadBrowseNameInvalid;
                break;
            }
            std::vector<NodeId> next;
            for (const auto& node_id : current) {
                BrowseDescription description;
                description.node_id = node_id;
                description.browse_direction =
                    element.is_inverse ? BrowseDirection::Inverse : BrowseDirection::Forward;
                description.reference_type_id = element.reference_type_id.is_null()
                                                    ? NodeId(id::HierarchicalReferences)
                                                    : element.reference_type_id;
                description.include_subtypes = element.include_subtypes;
                description.result_mask = browse_result::browse_name;
                std::vector<ReferenceDescription> references;
                space.browse(description, references);
                for (const auto& reference : references) {
                    if (reference.browse_name == element.target_name) {
                        next.push_back(reference.node_id.node_id);
                    }
                }
            }
            // Two routes to one node must not double the work of every later element.
            std::sort(next.begin(), next.end());
            next.erase(std::unique(next.begin(), next.end()), next.end());
            current = std::move(next);
            if (current.empty())
                break;
        }
        if (result.status_code.is_bad())
            continue;
        if (current.empty()) {
            result.status_code = status::BadNoMatch;
            continue;
        }
        for (const auto& target : current) {
            result.targets.push_back(BrowsePathTarget{target, whole_path_followed});
        }
    }
    return response;
}

RegisterNodesResponse Server::Impl::register_nodes(RequestContext&, Session*,
                                                   RegisterNodesRequest& request) {
    detail::check_operation_count(request.nodes_to_register.size(),
                                  config.limits.max_nodes_per_register);
    // Registered ids are the ids themselves: lookups are already hash-table fast.
    RegisterNodesResponse response;
    response.registered_node_ids = std::move(request.nodes_to_register);
    return response;
}

UnregisterNodesResponse Server::Impl::unregister_nodes(RequestContext&, Session*,
                                                       UnregisterNodesRequest& request) {
    detail::check_operation_count(request.nodes_to_unregister.size(),
                                  config.limits.max_nodes_per_register);
    return {};
}

ReadResponse Server::Impl::read(RequestContext&, Session*, ReadRequest& request) {
    detail::check_operation_count(request.nodes_to_read.size(), config.limits.max_nodes_per_read);
    if (request.max_age < 0 || std::isnan(request.max_age)) {
        throw StatusError(status::BadMaxAgeInvalid, "negative MaxAge");
    }
    check_timestamps(request.timestamps_to_return);
    ReadResponse response;
    response.results.reserve(request.nodes_to_read.size());
    auto now = DateTime::now();
    std::shared_lock lock(space.mutex());
    for (const auto& item : request.nodes_to_read) {
        response.results.push_back(space.read(item, request.timestamps_to_return, now));
    }
    return response;
}

WriteResponse Server::Impl::write(RequestContext&, Session*, WriteRequest& request) {
    detail::check_operation_count(request.nodes_to_write.size(), config.limits.max_nodes_per_write);
    WriteResponse response;
    response.results.reserve(request.nodes_to_write.size());
    for (const auto& item : request.nodes_to_write) {
        response.results.push_back(write_one(item));
    }
    return response;
}

StatusCode Server::Impl::write_one(const WriteValue& item) {
    Variant converted;
    {
        std::shared_lock lock(space.mutex());
        const auto* node = space.find(item.node_id);
        if (node == nullptr)
            return status::BadNodeIdUnknown;
        if (item.attribute_id != static_cast<uint32_t>(AttributeId::Value)) {
            auto probe = space.read(ReadValueId{item.node_id, item.attribute_id, {}, {}},
                                    TimestampsToReturn::Neither, DateTime{});
            return probe.status.is_bad() ? probe.status : status::BadNotWritable;
        }
        if (node->node_class != NodeClass::Variable ||
            !(node->access_level & access_level::current_write)) {
            return status::BadNotWritable;
        }
        if (!item.index_range.empty())
            return status::BadWriteNotSupported;
        // Quality and time stamps come from the process; a client that sets them would show
        // every reader a state the process never had.
        const auto& written = item.value;
        if (written.status != status::Good || written.source_timestamp.ticks != 0 ||
            written.server_timestamp.ticks != 0 || written.source_picoseconds != 0 ||
            written.server_picoseconds != 0) {
            return status::BadWriteNotSupported;
        }
        auto exact = space.convert_value(item.value.value, node->data_type, node->value_rank);
        if (!exact)
            return status::BadTypeMismatch;
        converted = std::move(*exact);
    }
    std::shared_ptr<WriteHandler> handler;
    {
        std::lock_guard lock(handler_mutex);
        handler = write_handler;
    }
    // The handler runs without our locks: it may well set values itself.
    if (handler && *handler) {
        auto verdict = (*handler)(item.node_id, converted);
        if (!verdict.is_good())
            return verdict;
    }
    std::lock_guard state(state_mutex);
    std::unique_lock lock(space.mutex());
    auto* node = space.find(item.node_id);
    if (node == nullptr)
        return status::BadNodeIdUnknown;
    auto now = DateTime::now();
    node->value.value = std::move(converted);
    node->value.status = status::Good;
    node->value.source_timestamp = now;
    node->value.server_timestamp = now;
    if (node->history)
        node->history->append(node->value);
    sample_stored({node}, now);
    return status::Good;
}

}  // namespace opcua
