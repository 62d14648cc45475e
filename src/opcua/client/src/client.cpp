#include "opcua/client.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "opcua/node_ids.hpp"
#include "opcua/print.hpp"
#include "opcua/transport.hpp"

namespace opcua {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string text_of(const NodeId& node) {
    return node.to_string();
}

ReadValueId read_item(const NodeId& node, AttributeId attribute = AttributeId::Value) {
    ReadValueId item;
    item.node_id = node;
    item.attribute_id = static_cast<uint32_t>(attribute);
    return item;
}

int64_t now_ticks() {
    return Clock::now().time_since_epoch().count();
}

ByteString random_nonce() {
    std::random_device device;
    std::vector<uint8_t> bytes(32);
    for (auto& byte : bytes)
        byte = static_cast<uint8_t>(device());
    return ByteString(std::move(bytes));
}

// Calls `run` on consecutive slices of `items` no longer than `limit` (0: no limit) and
// concatenates what each returns, so one logical call may span several requests.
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

bool connection_failure(StatusCode status) {
    return status == status::BadTimeout || status == status::BadConnectionClosed ||
           status == status::BadServerNotConnected || status == status::BadSecureChannelClosed ||
           status == status::BadCommunicationError || status == status::BadRequestTimeout;
}

bool session_failure(StatusCode status) {
    return status == status::BadSessionIdInvalid || status == status::BadSessionClosed ||
           status == status::BadSessionNotActivated;
}

}  // namespace

class Client::Impl {
  public:
    explicit Impl(ClientSettings settings) : settings_(std::move(settings)) {}
    ~Impl() { disconnect(); }

    // ---- Connection -----------------------------------------------------------------------

    // No thread of its own reads the socket: a caller waiting for its response reads for
    // everyone while no other caller does (leader and followers), so a lone caller gets its
    // response without a thread switch. Calls are pending whenever the client is in use (the
    // publish loop keeps one Publish outstanding, the keep-alive reads an idle server), so a
    // closed connection is noticed all the same.
    struct Connection {
        tcp::Socket socket;
        tcp::SecureChannel send_channel;  // guarded by Impl::send_mutex_
        // The message being sent, encoded and then cut into chunks; likewise guarded. Kept from
        // one request to the next, so that sending allocates nothing once they have grown.
        std::vector<uint8_t> send_body;
        std::vector<uint8_t> send_chunks;
        tcp::SecureChannel receive_channel;  // used by the reading caller only
        std::vector<uint8_t> chunk;          // likewise
        bool reading = false;                // a caller reads; guarded by Impl::pending_mutex_
        std::condition_variable arrived;     // a response came, the reader left or the end came
        std::atomic<bool> alive{true};
        std::string failure;  // why it died; set before alive turns false
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    struct Pending {
        const Connection* connection = nullptr;
        bool done = false;
        StatusCode failure;
        std::string failure_text;
        tcp::ReceivedMessage message;
    };

    void connect(std::string_view url) {
        std::lock_guard lifecycle(lifecycle_mutex_);
        stop_threads();
        {
            std::lock_guard lock(mutex_);
            if (state_ != ConnectionState::Disconnected) {
                throw StatusError(status::BadInvalidState, "client is already connected");
            }
        }
        auto address = tcp::parse_endpoint_url(url);
        url_ = std::string(url);
        address_ = address;
        auto connection = open_connection();
        try {
            establish_session(connection, false);
            // Subscriptions kept from a connection lost without automatic reconnect come back.
            recreate_subscriptions(connection);
        } catch (...) {
            close_connection(connection);
            throw;
        }
        {
            std::lock_guard lock(mutex_);
            connection_ = connection;
            stopping_ = false;
        }
        set_state(ConnectionState::Connected);
        supervisor_ = std::thread([this] { supervise(); });
        publisher_ = std::thread([this] { publish_loop(); });
    }

    void disconnect() noexcept {
        std::lock_guard lifecycle(lifecycle_mutex_);
        ConnectionPtr connection;
        bool was_connected = false;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            connection = connection_;
            was_connected = state_ == ConnectionState::Connected;
        }
        wake_.notify_all();
        if (connection && was_connected && connection->alive) {
            try {
                CloseSessionRequest request;
                request.delete_subscriptions = true;
                call<CloseSessionResponse>(
                    request, std::min(settings_.request_timeout, milliseconds(2000)), connection);
            } catch (const std::exception&) {
                // The session ends with its timeout on the server anyway.
            }
            send_close_secure_channel(*connection);
        }
        if (connection)
            close_connection(connection);
        stop_threads();
        {
            std::lock_guard lock(mutex_);
            connection_.reset();
            authentication_token_ = NodeId();
        }
        {
            std::lock_guard lock(subscriptions_mutex_);
            subscriptions_.clear();
            acknowledgements_.clear();
        }
        set_state(ConnectionState::Disconnected);
    }

    ConnectionState state() const {
        std::lock_guard lock(mutex_);
        return state_;
    }

    void set_state_callback(std::function<void(ConnectionState)> callback) {
        std::lock_guard lock(callback_mutex_);
        state_callback_ = std::move(callback);
    }

    const std::string& endpoint_url() const { return url_; }

    OperationLimits operation_limits() const {
        std::lock_guard lock(mutex_);
        return limits_;
    }

    std::vector<std::string> namespace_array() const {
        std::lock_guard lock(mutex_);
        return namespaces_;
    }

    // ---- Requests -------------------------------------------------------------------------

    // Sends `request` on `connection` (the current one when empty, which must be connected) and
    // waits for its response. A ServiceFault or a bad service result throws.
    template <class Response, class Request>
    Response call(Request& request, milliseconds timeout, ConnectionPtr connection = {}) {
        {
            std::lock_guard lock(mutex_);
            if (!connection) {
                if (state_ != ConnectionState::Connected || !connection_) {
                    throw StatusError(status::BadServerNotConnected,
                                      std::string(Request::type_name) +
                                          " failed: not connected to " +
                                          (url_.empty() ? std::string("a server") : url_));
                }
                connection = connection_;
            }
            // Discovery and session creation belong to no session; node-opcua takes a stale
            // token on them for a session moving to this channel.
            if constexpr (!std::is_same_v<Request, GetEndpointsRequest> &&
                          !std::is_same_v<Request, FindServersRequest> &&
                          !std::is_same_v<Request, CreateSessionRequest>) {
                request.request_header.authentication_token = authentication_token_;
            }
        }
        request.request_header.timestamp = DateTime::now();
        request.request_header.request_handle = next_handle_.fetch_add(1);
        request.request_header.timeout_hint = static_cast<uint32_t>(timeout.count());
        auto message = exchange(*connection, tcp::MessageKind::Message, request, timeout);
        return decode_response<Response>(message, Request::type_name);
    }

    template <class Response>
    static Response decode_response(const tcp::ReceivedMessage& message, std::string_view service) {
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
        if (status.is_bad()) {
            throw StatusError(status, std::string(service) + " failed: " + status_name(status));
        }
        return response;
    }

    template <Encodable Request>
    tcp::ReceivedMessage exchange(Connection& connection, tcp::MessageKind kind,
                                  const Request& request, milliseconds timeout) {
        std::string_view what = Request::type_name;
        Pending pending;
        pending.connection = &connection;
        uint32_t request_id = next_request_id_.fetch_add(1);
        {
            std::lock_guard lock(pending_mutex_);
            if (!connection.alive) {
                throw StatusError(
                    status::BadConnectionClosed,
                    std::string(what) + " failed: connection lost (" + connection.failure + ")");
            }
            pending_.emplace(request_id, &pending);
        }
        try {
            std::lock_guard lock(send_mutex_);
            send_message(connection, kind, request_id, request);
        } catch (const StatusError& error) {
            forget(request_id);
            throw StatusError(error.status(), std::string(what) + " failed: " + error.what());
        } catch (...) {
            forget(request_id);  // `pending` lives on this stack frame
            throw;
        }
        auto deadline = Clock::now() + timeout;
        std::unique_lock lock(pending_mutex_);
        while (!pending.done) {
            if (!connection.reading) {
                connection.reading = true;
                lock.unlock();
                bool in_time = read_message(connection, deadline);
                lock.lock();
                connection.reading = false;
                connection.arrived.notify_all();  // another caller may read now
                if (!in_time && !pending.done)
                    break;
            } else if (connection.arrived.wait_until(lock, deadline) == std::cv_status::timeout &&
                       !pending.done) {
                break;
            }
        }
        if (!pending.done) {
            pending_.erase(request_id);
            throw StatusError(status::BadTimeout, std::string(what) + " timed out after " +
                                                      std::to_string(timeout.count()) + " ms");
        }
        if (pending.failure.is_bad()) {
            throw StatusError(pending.failure,
                              std::string(what) + " failed: " + pending.failure_text);
        }
        return std::move(pending.message);
    }

    // Encodes `message` and sends it in chunks. The caller holds send_mutex_.
    template <Encodable Message>
    static void send_message(Connection& connection, tcp::MessageKind kind, uint32_t request_id,
                             const Message& message) {
        auto& body = connection.send_body;
        auto& chunks = connection.send_chunks;
        body.clear();
        chunks.clear();
        Encoder encoder(body);
        encode_message(encoder, message);
        connection.send_channel.write_message(kind, request_id, body, chunks,
                                              status::BadRequestTooLarge);
        connection.socket.send_all(chunks);
        // A rare huge message does not keep its memory for the rest of the connection.
        constexpr std::size_t kept_capacity = 1u << 20;
        if (body.capacity() > kept_capacity) {
            body = {};
            chunks = {};
        }
    }

    void forget(uint32_t request_id) {
        std::lock_guard lock(pending_mutex_);
        pending_.erase(request_id);
    }

    void deliver(Connection& connection, tcp::ReceivedMessage message) {
        std::lock_guard lock(pending_mutex_);
        auto found = pending_.find(message.request_id);
        if (found == pending_.end())
            return;  // its caller timed out and left
        auto& pending = *found->second;
        if (message.abort) {
            pending.failure = message.abort->error;
            pending.failure_text =
                "server aborted the response: " + status_name(message.abort->error) + " " +
                message.abort->reason;
        }
        pending.message = std::move(message);
        pending.done = true;
        pending_.erase(found);
        connection.arrived.notify_all();
    }

    void fail_pending(Connection& connection, StatusCode status, const std::string& text) {
        std::lock_guard lock(pending_mutex_);
        connection.failure = text;
        connection.alive = false;
        connection.arrived.notify_all();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second->connection != &connection) {
                ++it;
                continue;
            }
            it->second->failure = status;
            it->second->failure_text = text;
            it->second->done = true;
            it = pending_.erase(it);
        }
    }

    // ---- Connection set-up ----------------------------------------------------------------

    ConnectionPtr open_connection() {
        auto connection = std::make_shared<Connection>();
        connection->socket =
            tcp::Socket::connect(address_.host, address_.port, settings_.connect_timeout);
        tcp::HelloMessage hello;
        hello.receive_buffer_size = settings_.receive_buffer_size;
        hello.send_buffer_size = settings_.send_buffer_size;
        hello.max_message_size = settings_.max_message_size;
        hello.endpoint_url = url_;
        std::vector<uint8_t> out;
        tcp::write_transport_message(out, tcp::MessageKind::Hello, hello);
        connection->socket.send_all(out);
        connection->socket.set_receive_timeout(settings_.connect_timeout);
        std::vector<uint8_t> chunk;
        if (!tcp::read_chunk(connection->socket, chunk, settings_.receive_buffer_size)) {
            throw StatusError(status::BadConnectionClosed,
                              url_ + " closed the connection after Hello");
        }
        auto header = tcp::parse_header(chunk);
        if (header.kind == tcp::MessageKind::Error) {
            auto error = tcp::read_transport_message<tcp::ErrorMessage>(chunk);
            throw StatusError(error.error, url_ + " refused the connection: " +
                                               status_name(error.error) + " " + error.reason);
        }
        if (header.kind != tcp::MessageKind::Acknowledge) {
            throw StatusError(
                status::BadTcpMessageTypeInvalid,
                url_ + " answered Hello with " + std::string(tcp::kind_tag(header.kind)));
        }
        auto limits = tcp::limits_from_acknowledge(
            hello, tcp::read_transport_message<tcp::AcknowledgeMessage>(chunk));
        connection->socket.set_receive_timeout(milliseconds(0));
        connection->send_channel.set_limits(limits);
        connection->receive_channel.set_limits(limits);
        try {
            open_secure_channel(*connection, SecurityTokenRequestType::Issue,
                                settings_.connect_timeout);
        } catch (...) {
            close_connection(connection);
            throw;
        }
        return connection;
    }

    void open_secure_channel(Connection& connection, SecurityTokenRequestType type,
                             milliseconds timeout) {
        OpenSecureChannelRequest request;
        request.request_header.timestamp = DateTime::now();
        request.request_header.request_handle = next_handle_.fetch_add(1);
        request.request_header.timeout_hint = static_cast<uint32_t>(timeout.count());
        request.request_type = type;
        request.security_mode = MessageSecurityMode::None;
        request.requested_lifetime =
            static_cast<uint32_t>(settings_.secure_channel_lifetime.count());
        auto message = exchange(connection, tcp::MessageKind::Open, request, timeout);
        auto response = decode_response<OpenSecureChannelResponse>(message, request.type_name);
        {
            std::lock_guard lock(send_mutex_);
            auto& channel = connection.send_channel;
            channel.previous_token_id = channel.token_id;
            channel.channel_id = response.security_token.channel_id;
            channel.token_id = response.security_token.token_id;
        }
        auto lifetime =
            milliseconds(std::max<uint32_t>(response.security_token.revised_lifetime, 1000));
        std::lock_guard lock(mutex_);
        renew_at_ = Clock::now() + lifetime * 3 / 4;
    }

    void send_close_secure_channel(Connection& connection) {
        try {
            CloseSecureChannelRequest request;
            request.request_header.timestamp = DateTime::now();
            std::lock_guard lock(send_mutex_);
            send_message(connection, tcp::MessageKind::Close, next_request_id_.fetch_add(1),
                         request);
        } catch (const std::exception&) {
            // The server notices the closed socket just the same.
        }
    }

    // Wakes a caller reading the socket; the socket closes with the last user of the connection.
    void close_connection(const ConnectionPtr& connection) {
        connection->socket.shutdown();
        fail_pending(*connection, status::BadConnectionClosed, "connection closed by the client");
    }

    // Reads and delivers one whole message, or times out at `deadline` (false) before the next
    // chunk begins. A closed connection, an Error message or a broken chunk ends the connection
    // and fails every call pending on it.
    bool read_message(Connection& connection, Clock::time_point deadline) {
        auto& channel = connection.receive_channel;
        try {
            while (connection.alive) {
                auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
                pollfd readable{connection.socket.fd(), POLLIN, 0};
                int ready =
                    poll(&readable, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
                if (ready < 0 && errno == EINTR)
                    continue;
                if (ready == 0)
                    return false;
                if (!tcp::read_chunk(connection.socket, connection.chunk,
                                     channel.limits().receive_chunk_size)) {
                    throw StatusError(status::BadConnectionClosed, "server closed the connection");
                }
                last_receive_.store(now_ticks());
                auto header = tcp::parse_header(connection.chunk);
                if (header.kind == tcp::MessageKind::Error) {
                    auto error = tcp::read_transport_message<tcp::ErrorMessage>(connection.chunk);
                    throw StatusError(error.error, "server sent Error " + status_name(error.error) +
                                                       ": " + error.reason);
                }
                auto message = channel.read_chunk(connection.chunk);
                if (!message)
                    continue;
                if (message->kind == tcp::MessageKind::Open && !message->abort) {
                    adopt_token(channel, *message);
                }
                deliver(connection, std::move(*message));
                return true;
            }
        } catch (const StatusError& error) {
            fail_pending(connection, error.status(), error.what());
            wake_.notify_all();
        } catch (const std::exception& error) {
            fail_pending(connection, status::BadCommunicationError, error.what());
            wake_.notify_all();
        }
        return true;
    }

    // The receiving end learns the channel's new token from the OpenSecureChannel response itself,
    // before any message secured with it can arrive; the old one stays valid for late responses.
    static void adopt_token(tcp::SecureChannel& channel, const tcp::ReceivedMessage& message) {
        try {
            Decoder decoder(message.body);
            if (decode_message_type(decoder) != OpenSecureChannelResponse::binary_encoding_id)
                return;
            OpenSecureChannelResponse response;
            decode(decoder, response);
            if (response.response_header.service_result.is_bad())
                return;
            channel.previous_token_id = channel.token_id;
            channel.channel_id = response.security_token.channel_id;
            channel.token_id = response.security_token.token_id;
        } catch (const DecodeError&) {
            // The waiting caller decodes the same bytes and reports the fault.
        }
    }

    // Returns true when the previous session was re-activated on the new channel (its
    // subscriptions live on), false when a new session had to be created.
    bool establish_session(const ConnectionPtr& connection, bool try_reactivate) {
        auto timeout = settings_.connect_timeout;
        auto policy_id = anonymous_policy_id(connection, timeout);
        bool reactivated = false;
        if (try_reactivate) {
            try {
                activate_session(connection, policy_id, timeout);
                reactivated = true;
            } catch (const StatusError&) {
                std::lock_guard lock(mutex_);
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
            request.requested_session_timeout = double(settings_.session_timeout.count());
            request.max_response_message_size = 0;
            auto response = call<CreateSessionResponse>(request, timeout, connection);
            {
                std::lock_guard lock(mutex_);
                authentication_token_ = response.authentication_token;
            }
            activate_session(connection, policy_id, timeout);
        }
        read_server_facts(connection, timeout);
        return reactivated;
    }

    std::string anonymous_policy_id(const ConnectionPtr& connection, milliseconds timeout) {
        GetEndpointsRequest request;
        request.endpoint_url = url_;
        request.profile_uris = {std::string(tcp::transport_profile_binary)};
        auto response = call<GetEndpointsResponse>(request, timeout, connection);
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

    void activate_session(const ConnectionPtr& connection, const std::string& policy_id,
                          milliseconds timeout) {
        ActivateSessionRequest request;
        request.locale_ids = {"en"};
        request.user_identity_token = to_extension_object(AnonymousIdentityToken{policy_id});
        call<ActivateSessionResponse>(request, timeout, connection);
    }

    void read_server_facts(const ConnectionPtr& connection, milliseconds timeout) {
        ReadRequest request;
        request.timestamps_to_return = TimestampsToReturn::Neither;
        for (uint32_t node :
             {id::Server_NamespaceArray, id::OperationLimits_MaxNodesPerRead,
              id::OperationLimits_MaxNodesPerWrite, id::OperationLimits_MaxNodesPerBrowse,
              id::OperationLimits_MaxMonitoredItemsPerCall,
              id::Server_ServerCapabilities_MaxBrowseContinuationPoints}) {
            request.nodes_to_read.push_back(read_item(NodeId(0, node)));
        }
        auto response = call<ReadResponse>(request, timeout, connection);
        auto& results = response.results;
        if (results.size() != request.nodes_to_read.size()) {
            throw StatusError(status::BadUnknownResponse,
                              "server answered the wrong number of results");
        }
        auto limit = [&](std::size_t index) -> uint32_t {
            if (results[index].status.is_bad())
                return 0;
            auto number = numeric_value(results[index].value);
            return number && *number > 0 && *number < 4294967296.0 ? static_cast<uint32_t>(*number)
                                                                   : 0;
        };
        std::lock_guard lock(mutex_);
        if (const auto* names = results[0].value.get_if<std::vector<std::string>>())
            namespaces_ = *names;
        limits_.max_nodes_per_read = limit(1);
        limits_.max_nodes_per_write = limit(2);
        limits_.max_nodes_per_browse = limit(3);
        limits_.max_monitored_items_per_call = limit(4);
        limits_.max_browse_continuation_points = limit(5);
    }

    // ---- Supervision: token renewal, keep-alive, reconnect ----------------------------------

    void supervise() {
        auto retry_interval = settings_.reconnect_interval;
        auto next_attempt = Clock::now();
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            auto connection = connection_;
            auto state = state_;
            if (state == ConnectionState::Connected) {
                auto idle_since = Clock::time_point(Clock::duration(last_receive_.load()));
                auto keep_alive_at = idle_since + settings_.keep_alive_interval;
                auto wake_at = std::min({keep_alive_at, renew_at_, retry_items_at_});
                wake_.wait_until(lock, wake_at, [&] { return stopping_ || !connection->alive; });
                if (stopping_)
                    break;
                bool retry_due = Clock::now() >= retry_items_at_;
                lock.unlock();
                if (retry_due && connection->alive)
                    retry_missing_items(connection);
                bool lost = !connection->alive || !keep_connection(connection);
                if (lost) {
                    connection_lost(connection);
                    retry_interval = settings_.reconnect_interval;
                    next_attempt = Clock::now();
                }
                lock.lock();
            } else if (state == ConnectionState::Reconnecting) {
                wake_.wait_until(lock, next_attempt, [&] { return stopping_; });
                if (stopping_)
                    break;
                lock.unlock();
                if (!reconnect()) {
                    next_attempt = Clock::now() + retry_interval;
                    retry_interval = std::min(retry_interval * 2, settings_.reconnect_interval_max);
                }
                lock.lock();
            } else {
                wake_.wait(lock, [&] { return stopping_; });
            }
        }
    }

    // Renews the token when due and probes an idle server; false when the connection is gone.
    bool keep_connection(const ConnectionPtr& connection) {
        auto now = Clock::now();
        Clock::time_point renew_at;
        {
            std::lock_guard lock(mutex_);
            renew_at = renew_at_;
        }
        try {
            if (now >= renew_at) {
                open_secure_channel(*connection, SecurityTokenRequestType::Renew,
                                    settings_.keep_alive_timeout);
            }
            auto idle_since = Clock::time_point(Clock::duration(last_receive_.load()));
            if (Clock::now() - idle_since >= settings_.keep_alive_interval) {
                ReadRequest request;
                request.timestamps_to_return = TimestampsToReturn::Neither;
                request.nodes_to_read.push_back(
                    read_item(NodeId(0, id::Server_ServerStatus_State)));
                call<ReadResponse>(request, settings_.keep_alive_timeout, connection);
            }
        } catch (const StatusError& error) {
            // A session the server dropped (it expired while we could not reach it) is lost
            // too: the reconnect creates a new one.
            return !connection_failure(error.status()) && !session_failure(error.status()) &&
                   connection->alive;
        }
        return connection->alive;
    }

    void connection_lost(const ConnectionPtr& connection) {
        close_connection(connection);
        {
            std::lock_guard lock(mutex_);
            if (connection_ == connection)
                connection_.reset();
        }
        set_state(settings_.auto_reconnect ? ConnectionState::Reconnecting
                                           : ConnectionState::Disconnected);
    }

    bool reconnect() {
        ConnectionPtr connection;
        try {
            connection = open_connection();
            bool reactivated = establish_session(connection, true);
            {
                std::lock_guard lock(mutex_);
                if (stopping_) {
                    close_connection(connection);
                    return true;
                }
                connection_ = connection;
            }
            if (!reactivated)
                recreate_subscriptions(connection);
            set_state(ConnectionState::Connected);
            return true;
        } catch (const std::exception&) {
            if (connection)
                close_connection(connection);
            return false;
        }
    }

    void set_state(ConnectionState state) {
        {
            std::lock_guard lock(mutex_);
            if (state_ == state)
                return;
            state_ = state;
        }
        wake_.notify_all();
        std::function<void(ConnectionState)> callback;
        {
            std::lock_guard lock(callback_mutex_);
            callback = state_callback_;
        }
        if (callback)
            callback(state);
    }

    void stop_threads() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (supervisor_.joinable())
            supervisor_.join();
        if (publisher_.joinable())
            publisher_.join();
    }

    // ---- Subscriptions ----------------------------------------------------------------------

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

    uint32_t create_subscription(const SubscriptionSettings& settings,
                                 DataChangeCallback on_change) {
        std::lock_guard operations(subscription_operations_mutex_);
        Subscription subscription;
        subscription.settings = settings;
        subscription.on_change = std::make_shared<DataChangeCallback>(std::move(on_change));
        create_on_server(subscription, {});
        uint32_t handle = next_handle_.fetch_add(1);
        {
            std::lock_guard lock(subscriptions_mutex_);
            subscriptions_.emplace(handle, std::move(subscription));
        }
        wake_.notify_all();
        return handle;
    }

    void create_on_server(Subscription& subscription, const ConnectionPtr& connection) {
        CreateSubscriptionRequest request;
        request.requested_publishing_interval = subscription.settings.publishing_interval_ms;
        request.requested_lifetime_count = subscription.settings.lifetime_count;
        request.requested_max_keep_alive_count = subscription.settings.max_keep_alive_count;
        request.max_notifications_per_publish = subscription.settings.max_notifications_per_publish;
        request.priority = subscription.settings.priority;
        request.publishing_enabled = true;
        auto response =
            call<CreateSubscriptionResponse>(request, settings_.request_timeout, connection);
        subscription.server_id = response.subscription_id;
        subscription.revised_interval_ms = response.revised_publishing_interval;
        subscription.revised_keep_alive = response.revised_max_keep_alive_count;
    }

    // Creates `handles` of `subscription` on the server and records their server ids.
    std::vector<MonitoredItemResult> create_items_on_server(uint32_t server_id,
                                                            std::map<uint32_t, Item>& items,
                                                            const std::vector<uint32_t>& handles,
                                                            const ConnectionPtr& connection) {
        uint32_t limit = operation_limits().max_monitored_items_per_call;
        return in_slices<MonitoredItemResult>(handles, limit, [&](std::vector<uint32_t> part) {
            CreateMonitoredItemsRequest request;
            request.subscription_id = server_id;
            request.timestamps_to_return = TimestampsToReturn::Both;
            for (auto handle : part) {
                const auto& settings = items.at(handle).settings;
                MonitoredItemCreateRequest item;
                item.item_to_monitor.node_id = settings.node_id;
                item.item_to_monitor.attribute_id = static_cast<uint32_t>(settings.attribute);
                item.monitoring_mode = MonitoringMode::Reporting;
                item.requested_parameters.client_handle = handle;
                item.requested_parameters.sampling_interval = settings.sampling_interval_ms;
                item.requested_parameters.queue_size = settings.queue_size;
                item.requested_parameters.discard_oldest = settings.discard_oldest;
                // The default trigger needs no filter; servers without filters still serve it.
                if (settings.trigger != DataChangeTrigger::StatusValue) {
                    item.requested_parameters.filter =
                        to_extension_object(DataChangeFilter{.trigger = settings.trigger});
                }
                request.items_to_create.push_back(std::move(item));
            }
            auto response =
                call<CreateMonitoredItemsResponse>(request, settings_.request_timeout, connection);
            std::vector<MonitoredItemResult> results;
            for (std::size_t i = 0; i < response.results.size() && i < part.size(); ++i) {
                const auto& created = response.results[i];
                auto& item = items.at(part[i]);
                item.server_id = created.status_code.is_good() ? created.monitored_item_id : 0;
                item.missing = created.status_code == status::BadNodeIdUnknown;
                results.push_back({created.status_code, part[i], created.revised_sampling_interval,
                                   created.revised_queue_size});
            }
            return results;
        });
    }

    // The items join the subscription's table before the server hears of them: their first
    // data change may come back before CreateMonitoredItems has returned.
    std::vector<MonitoredItemResult> create_monitored_items(
        uint32_t handle, const std::vector<MonitoredItemSettings>& settings) {
        std::lock_guard operations(subscription_operations_mutex_);
        auto [server_id, _] = subscription_copy(handle);
        std::map<uint32_t, Item> items;
        std::vector<uint32_t> handles;
        for (const auto& item : settings) {
            auto item_handle = next_handle_.fetch_add(1);
            items.emplace(item_handle, Item{item, 0});
            handles.push_back(item_handle);
        }
        {
            std::lock_guard lock(subscriptions_mutex_);
            subscriptions_.at(handle).items.insert(items.begin(), items.end());
        }
        std::vector<MonitoredItemResult> results;
        try {
            results = create_items_on_server(server_id, items, handles, {});
        } catch (...) {
            std::lock_guard lock(subscriptions_mutex_);
            for (auto item : handles)
                subscriptions_.at(handle).items.erase(item);
            throw;
        }
        bool missing = false;
        {
            std::lock_guard lock(subscriptions_mutex_);
            auto& stored = subscriptions_.at(handle).items;
            for (auto item : handles) {
                const Item& created = items.at(item);
                if (created.server_id != 0 || created.missing) {
                    stored[item].server_id = created.server_id;
                    stored[item].missing = created.missing;
                    missing = missing || created.missing;
                } else {
                    stored.erase(item);
                }
            }
        }
        if (missing)
            schedule_item_retry(true);
        return results;
    }

    std::pair<uint32_t, std::map<uint32_t, Item>> subscription_copy(uint32_t handle) {
        std::lock_guard lock(subscriptions_mutex_);
        auto found = subscriptions_.find(handle);
        if (found == subscriptions_.end()) {
            throw StatusError(status::BadSubscriptionIdInvalid,
                              "no subscription " + std::to_string(handle));
        }
        return {found->second.server_id, found->second.items};
    }

    void delete_monitored_items(uint32_t handle, const std::vector<uint32_t>& item_handles) {
        std::lock_guard operations(subscription_operations_mutex_);
        auto [server_id, items] = subscription_copy(handle);
        std::vector<uint32_t> server_ids;
        for (auto item : item_handles) {
            auto found = items.find(item);
            if (found != items.end() && found->second.server_id != 0)
                server_ids.push_back(found->second.server_id);
        }
        {
            std::lock_guard lock(subscriptions_mutex_);
            for (auto item : item_handles)
                subscriptions_.at(handle).items.erase(item);
        }
        uint32_t limit = operation_limits().max_monitored_items_per_call;
        in_slices<StatusCode>(server_ids, limit, [&](std::vector<uint32_t> part) {
            DeleteMonitoredItemsRequest request;
            request.subscription_id = server_id;
            request.monitored_item_ids = std::move(part);
            return call<DeleteMonitoredItemsResponse>(request, settings_.request_timeout).results;
        });
    }

    void delete_subscription(uint32_t handle) {
        std::lock_guard operations(subscription_operations_mutex_);
        auto [server_id, items] = subscription_copy(handle);
        {
            std::lock_guard lock(subscriptions_mutex_);
            subscriptions_.erase(handle);
        }
        {
            // A callback of this subscription already running finishes before we return; none
            // starts afterwards, the subscription being gone from the table.
            std::lock_guard dispatching(dispatch_mutex_);
        }
        DeleteSubscriptionsRequest request;
        request.subscription_ids = {server_id};
        call<DeleteSubscriptionsResponse>(request, settings_.request_timeout);
    }

    // After a new session: every subscription and its items again, under the same handles.
    // The new server id is recorded before the items are created, so their first data changes
    // find their subscription.
    void recreate_subscriptions(const ConnectionPtr& connection) {
        std::lock_guard operations(subscription_operations_mutex_);
        std::vector<uint32_t> handles;
        {
            std::lock_guard lock(subscriptions_mutex_);
            for (auto& [handle, subscription] : subscriptions_) {
                subscription.server_id = 0;
                handles.push_back(handle);
            }
            acknowledgements_.clear();
        }
        for (auto handle : handles) {
            Subscription copy;
            {
                std::lock_guard lock(subscriptions_mutex_);
                copy = subscriptions_.at(handle);
            }
            create_on_server(copy, connection);
            {
                std::lock_guard lock(subscriptions_mutex_);
                auto& stored = subscriptions_.at(handle);
                stored.server_id = copy.server_id;
                stored.revised_interval_ms = copy.revised_interval_ms;
                stored.revised_keep_alive = copy.revised_keep_alive;
            }
            std::vector<uint32_t> item_handles;
            for (const auto& [item, _] : copy.items)
                item_handles.push_back(item);
            create_items_on_server(copy.server_id, copy.items, item_handles, connection);
            store_item_ids(handle, copy.items);
        }
        schedule_item_retry(true);
        wake_.notify_all();
    }

    void store_item_ids(uint32_t handle, const std::map<uint32_t, Item>& items) {
        std::lock_guard lock(subscriptions_mutex_);
        auto found = subscriptions_.find(handle);
        if (found == subscriptions_.end())
            return;
        for (const auto& [item, entry] : items) {
            auto stored = found->second.items.find(item);
            if (stored != found->second.items.end()) {
                stored->second.server_id = entry.server_id;
                stored->second.missing = entry.missing;
            }
        }
    }

    bool has_missing_items() {
        std::lock_guard lock(subscriptions_mutex_);
        for (const auto& [_, subscription] : subscriptions_) {
            for (const auto& [__, item] : subscription.items) {
                if (item.missing)
                    return true;
            }
        }
        return false;
    }

    // Plans the next attempt for the missing items: from the first interval again when anew
    // (new items, a new session), else at twice the last one, bounded; none when none is missing.
    void schedule_item_retry(bool anew) {
        bool missing = has_missing_items();
        {
            std::lock_guard lock(mutex_);
            if (!missing) {
                retry_items_at_ = Clock::time_point::max();
                return;
            }
            if (anew || retry_items_interval_ == milliseconds::zero()) {
                retry_items_interval_ = settings_.missing_item_retry_interval;
            } else {
                retry_items_interval_ =
                    std::min(retry_items_interval_ * 2, settings_.missing_item_retry_max);
            }
            retry_items_at_ = Clock::now() + retry_items_interval_;
        }
        wake_.notify_all();
    }

    // Creates again the items whose node the server did not know; what fails with another status
    // stays as it is until the next reconnect.
    void retry_missing_items(const ConnectionPtr& connection) {
        std::lock_guard operations(subscription_operations_mutex_);
        std::vector<std::tuple<uint32_t, uint32_t, std::map<uint32_t, Item>>> pending;
        {
            std::lock_guard lock(subscriptions_mutex_);
            for (const auto& [handle, subscription] : subscriptions_) {
                std::map<uint32_t, Item> missing;
                for (const auto& [item, entry] : subscription.items) {
                    if (entry.missing)
                        missing.emplace(item, entry);
                }
                if (subscription.server_id != 0 && !missing.empty())
                    pending.emplace_back(handle, subscription.server_id, std::move(missing));
            }
        }
        for (auto& [handle, server_id, items] : pending) {
            std::vector<uint32_t> item_handles;
            for (const auto& [item, _] : items)
                item_handles.push_back(item);
            try {
                create_items_on_server(server_id, items, item_handles, connection);
            } catch (const StatusError&) {
                // The connection's supervision notices a lost server; the next round tries again.
            }
            store_item_ids(handle, items);
        }
        schedule_item_retry(false);
    }

    milliseconds publish_timeout() {
        double longest = 0;
        std::lock_guard lock(subscriptions_mutex_);
        for (const auto& [_, subscription] : subscriptions_) {
            longest = std::max(
                longest, subscription.revised_interval_ms * (subscription.revised_keep_alive + 1));
        }
        return settings_.request_timeout + milliseconds(static_cast<int64_t>(longest));
    }

    bool has_active_subscription() {
        std::lock_guard lock(subscriptions_mutex_);
        return std::any_of(subscriptions_.begin(), subscriptions_.end(),
                           [](const auto& entry) { return entry.second.server_id != 0; });
    }

    void publish_loop() {
        while (true) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait_for(lock, milliseconds(200), [&] {
                    return stopping_ ||
                           (state_ == ConnectionState::Connected && has_active_subscription());
                });
                if (stopping_)
                    return;
                if (state_ != ConnectionState::Connected)
                    continue;
            }
            while (has_active_subscription()) {
                if (!publish_once())
                    break;
            }
        }
    }

    // One Publish round trip; false when publishing should pause (connection trouble, stop).
    bool publish_once() {
        PublishRequest request;
        {
            std::lock_guard lock(subscriptions_mutex_);
            request.subscription_acknowledgements = std::move(acknowledgements_);
            acknowledgements_.clear();
        }
        PublishResponse response;
        try {
            response = call<PublishResponse>(request, publish_timeout());
        } catch (const StatusError& error) {
            if (error.status() == status::BadNoSubscription && has_active_subscription()) {
                // The session lives on but our subscriptions expired on the server (a long
                // outage after which the session was re-activated): build them anew.
                try {
                    recreate_subscriptions({});
                    return true;
                } catch (const StatusError&) {
                    // The next reconnect re-creates them.
                }
            }
            if (error.status() == status::BadNoSubscription ||
                error.status() == status::BadSessionIdInvalid ||
                error.status() == status::BadSessionClosed) {
                // The server lost what we had (its restart, our session expired): wait for the
                // reconnect or a new subscription rather than spin.
                std::unique_lock lock(mutex_);
                wake_.wait_for(lock, milliseconds(100), [&] { return stopping_; });
            }
            return false;
        }
        dispatch(response);
        return true;
    }

    void dispatch(const PublishResponse& response) {
        if (deliver_changes(response)) {
            // The server timed the subscription out: build it anew under the same handle.
            try {
                recreate_subscriptions({});
            } catch (const StatusError&) {
                // The next reconnect re-creates it.
            }
        }
    }

    // Hands the data changes to their subscription's callback; true when the server reports
    // the subscription as gone.
    bool deliver_changes(const PublishResponse& response) {
        std::lock_guard dispatching(dispatch_mutex_);
        const auto& message = response.notification_message;
        std::shared_ptr<DataChangeCallback> callback;
        uint32_t handle = 0;
        std::unordered_map<uint32_t, NodeId> nodes;
        bool subscription_gone = false;
        {
            std::lock_guard lock(subscriptions_mutex_);
            for (auto& [key, subscription] : subscriptions_) {
                if (subscription.server_id == response.subscription_id &&
                    response.subscription_id != 0) {
                    handle = key;
                    callback = subscription.on_change;
                    for (const auto& [item, entry] : subscription.items)
                        nodes.emplace(item, entry.settings.node_id);
                }
            }
            if (handle != 0 && !message.notification_data.empty()) {
                acknowledgements_.push_back({response.subscription_id, message.sequence_number});
            }
        }
        if (handle == 0)
            return false;
        for (const auto& data : message.notification_data) {
            try {
                if (auto change = from_extension_object<DataChangeNotification>(data)) {
                    for (const auto& item : change->monitored_items) {
                        auto node = nodes.find(item.client_handle);
                        if (node == nodes.end() || !callback || !*callback)
                            continue;
                        (*callback)(
                            DataChange{handle, item.client_handle, node->second, item.value});
                    }
                } else if (auto status = from_extension_object<StatusChangeNotification>(data)) {
                    subscription_gone = subscription_gone || status->status.is_bad();
                }
            } catch (const DecodeError&) {
                // A notification we cannot read is skipped; the others still arrive.
            }
        }
        return subscription_gone;
    }

    // ---- Browse, read, write ------------------------------------------------------------------

    std::vector<BrowseResult> browse(const std::vector<BrowseDescription>& nodes,
                                     uint32_t max_references) {
        auto limits = operation_limits();
        uint32_t slice = limits.max_nodes_per_browse;
        // More nodes per request than continuation points would have the server refuse the rest.
        if (limits.max_browse_continuation_points != 0 &&
            (slice == 0 || limits.max_browse_continuation_points < slice)) {
            slice = limits.max_browse_continuation_points;
        }
        return in_slices<BrowseResult>(nodes, slice, [&](std::vector<BrowseDescription> part) {
            BrowseRequest request;
            request.requested_max_references_per_node = max_references;
            request.nodes_to_browse = std::move(part);
            auto results = call<BrowseResponse>(request, settings_.request_timeout).results;
            follow_continuation_points(results);
            return results;
        });
    }

    void follow_continuation_points(std::vector<BrowseResult>& results) {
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

    std::vector<DataValue> read(std::vector<ReadValueId> items, TimestampsToReturn timestamps) {
        return in_slices<DataValue>(
            std::move(items), operation_limits().max_nodes_per_read,
            [&](std::vector<ReadValueId> part) {
                ReadRequest request;
                request.timestamps_to_return = timestamps;
                request.nodes_to_read = std::move(part);
                return call<ReadResponse>(request, settings_.request_timeout).results;
            });
    }

    std::vector<StatusCode> write(std::vector<WriteValue> items) {
        return in_slices<StatusCode>(
            std::move(items), operation_limits().max_nodes_per_write,
            [&](std::vector<WriteValue> part) {
                WriteRequest request;
                request.nodes_to_write = std::move(part);
                return call<WriteResponse>(request, settings_.request_timeout).results;
            });
    }

    template <class Response, class Request>
    Response raw(Request& request) {
        return call<Response>(request, settings_.request_timeout);
    }

  private:
    const ClientSettings settings_;
    std::mutex lifecycle_mutex_;  // connect and disconnect, one at a time
    std::string url_;
    tcp::EndpointAddress address_;

    mutable std::mutex mutex_;  // state below, and the wake-up of the client's threads
    std::condition_variable wake_;
    ConnectionState state_ = ConnectionState::Disconnected;
    bool stopping_ = false;
    ConnectionPtr connection_;
    NodeId authentication_token_;
    OperationLimits limits_;
    std::vector<std::string> namespaces_;
    Clock::time_point renew_at_ = Clock::time_point::max();
    // The next attempt to create the items whose node was missing, and the interval that led to it.
    Clock::time_point retry_items_at_ = Clock::time_point::max();
    milliseconds retry_items_interval_{0};

    std::mutex send_mutex_;
    std::mutex pending_mutex_;
    std::unordered_map<uint32_t, Pending*> pending_;
    std::atomic<uint32_t> next_request_id_{1};
    std::atomic<uint32_t> next_handle_{1};
    std::atomic<int64_t> last_receive_{now_ticks()};

    std::mutex callback_mutex_;
    std::function<void(ConnectionState)> state_callback_;

    std::mutex subscription_operations_mutex_;  // create, delete and re-create, one at a time
    // Held while callbacks run; recursive because a callback may delete its subscription.
    std::recursive_mutex dispatch_mutex_;
    std::mutex subscriptions_mutex_;  // the tables below
    std::map<uint32_t, Subscription> subscriptions_;
    std::vector<SubscriptionAcknowledgement> acknowledgements_;

    std::thread supervisor_;
    std::thread publisher_;
};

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

GetEndpointsResponse Client::service(GetEndpointsRequest r) {
    return impl_->raw<GetEndpointsResponse>(r);
}
FindServersResponse Client::service(FindServersRequest r) {
    return impl_->raw<FindServersResponse>(r);
}
BrowseResponse Client::service(BrowseRequest r) {
    return impl_->raw<BrowseResponse>(r);
}
BrowseNextResponse Client::service(BrowseNextRequest r) {
    return impl_->raw<BrowseNextResponse>(r);
}
TranslateBrowsePathsToNodeIdsResponse Client::service(TranslateBrowsePathsToNodeIdsRequest r) {
    return impl_->raw<TranslateBrowsePathsToNodeIdsResponse>(r);
}
RegisterNodesResponse Client::service(RegisterNodesRequest r) {
    return impl_->raw<RegisterNodesResponse>(r);
}
UnregisterNodesResponse Client::service(UnregisterNodesRequest r) {
    return impl_->raw<UnregisterNodesResponse>(r);
}
ReadResponse Client::service(ReadRequest r) {
    return impl_->raw<ReadResponse>(r);
}
WriteResponse Client::service(WriteRequest r) {
    return impl_->raw<WriteResponse>(r);
}
CreateSubscriptionResponse Client::service(CreateSubscriptionRequest r) {
    return impl_->raw<CreateSubscriptionResponse>(r);
}
ModifySubscriptionResponse Client::service(ModifySubscriptionRequest r) {
    return impl_->raw<ModifySubscriptionResponse>(r);
}
SetPublishingModeResponse Client::service(SetPublishingModeRequest r) {
    return impl_->raw<SetPublishingModeResponse>(r);
}
DeleteSubscriptionsResponse Client::service(DeleteSubscriptionsRequest r) {
    return impl_->raw<DeleteSubscriptionsResponse>(r);
}
CreateMonitoredItemsResponse Client::service(CreateMonitoredItemsRequest r) {
    return impl_->raw<CreateMonitoredItemsResponse>(r);
}
ModifyMonitoredItemsResponse Client::service(ModifyMonitoredItemsRequest r) {
    return impl_->raw<ModifyMonitoredItemsResponse>(r);
}
SetMonitoringModeResponse Client::service(SetMonitoringModeRequest r) {
    return impl_->raw<SetMonitoringModeResponse>(r);
}
DeleteMonitoredItemsResponse Client::service(DeleteMonitoredItemsRequest r) {
    return impl_->raw<DeleteMonitoredItemsResponse>(r);
}
PublishResponse Client::service(PublishRequest r, std::chrono::milliseconds timeout) {
    return impl_->call<PublishResponse>(r, timeout);
}
RepublishResponse Client::service(RepublishRequest r) {
    return impl_->raw<RepublishResponse>(r);
}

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
    return impl_->read({read_item(node, attribute)}, TimestampsToReturn::Both).at(0);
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
