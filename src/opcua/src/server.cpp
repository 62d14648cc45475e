/*
 * Runs the server's connections and its public API. An acceptor thread takes new sockets, and
 * admit starts one reader thread per connection. That reader starts a writer thread, performs the
 * Hello and secure-channel handshake, and hands each request to dispatch, which picks the handler
 * that add_service registered under the request's binary encoding id. Responses are encoded under
 * the connection's send_mutex and queued for the writer, with the queue bounded in bytes. stop()
 * closes the listener, joins the acceptor and publisher, sends the last publish responses, drains
 * the queues for up to two seconds, then joins the readers. The shown code takes connections_mutex
 * before state_mutex, and state_mutex before the address space's mutex.
 */
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

#include "opcua/node_ids.hpp"
#include "server_impl.hpp"

namespace opcua {

using detail::Connection;
using detail::RequestContext;
using detail::Session;

namespace {

// How long a stop waits for the last responses to be sent: long enough for a client that reads,
// short enough that one that does not cannot hold the stop up.
constexpr std::chrono::seconds stop_drain_time{2};
// A secure channel's token lifetime when the client asks for none, and the shortest granted.
constexpr uint32_t default_channel_lifetime_ms = 600'000;
constexpr uint32_t min_channel_lifetime_ms = 10'000;

// Lets add_service tell handlers that return std::optional, which may answer later, from handlers
// that always answer at once.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

void log_line(const std::string& text) {
    // Every log line goes to stderr with the prefix "opcua server: ".
    std::fprintf(stderr, "opcua server: %s\n", text.c_str());
}

}  // namespace

// Namespace index 0 is the standard OPC UA namespace and index 1 is the application's own URI. The
// standard nodes and the service table are built here, before start() runs any thread.
Server::Impl::Impl(ServerConfig server_config)
    : config(std::move(server_config)),
      namespaces{"http://opcfoundation.org/UA/", config.application_uri},
      start_time(DateTime::now()),
      random(std::random_device{}()) {
    // No decoded array or string may claim more elements or bytes than a whole message may hold.
    // The shared retransmission budget also gets its limit here.
    decode_limits.max_array_length = config.limits.max_message_size;
    retransmission_budget.limit = config.limits.max_retransmission_bytes;
    decode_limits.max_string_length = config.limits.max_message_size;

    detail::StandardNodesConfig standard;
    standard.application_uri = config.application_uri;
    standard.namespaces = namespaces;
    standard.status.start_time = start_time;
    standard.status.state = ServerState::Running;
    standard.status.build_info.product_uri = config.product_uri;
    standard.status.build_info.manufacturer_name = config.manufacturer_name;
    standard.status.build_info.product_name = config.application_name;
    standard.status.build_info.software_version = config.software_version;
    standard.status.build_info.build_number = config.build_number;
    standard.status.build_info.build_date = start_time;
    standard.max_browse_continuation_points = config.limits.max_continuation_points_per_session;
    const auto& limits = config.limits;
    // Each configured operation limit is published as the value of its standard node.
    standard.operation_limits = {
        {id::OperationLimits_MaxNodesPerRead, limits.max_nodes_per_read},
        {id::OperationLimits_MaxNodesPerWrite, limits.max_nodes_per_write},
        {id::OperationLimits_MaxNodesPerBrowse, limits.max_nodes_per_browse},
        {id::OperationLimits_MaxNodesPerRegisterNodes, limits.max_nodes_per_register},
        {id::OperationLimits_MaxNodesPerTranslateBrowsePathsToNodeIds,
         limits.max_nodes_per_translate},
        {id::OperationLimits_MaxMonitoredItemsPerCall, limits.max_monitored_items_per_call},
        {id::OperationLimits_MaxNodesPerHistoryReadData, limits.max_nodes_per_history_read},
        {id::OperationLimits_MaxNodesPerMethodCall, limits.max_nodes_per_method_call},
    };
    detail::add_standard_nodes(space, standard);
    // Fills the table that dispatch searches by encoding id; the shown code fills it only here.
    register_services();
}

std::string Server::Impl::endpoint_url() const {
    auto host = config.host.find(':') != std::string::npos ? "[" + config.host + "]" : config.host;
    if (host.empty() || host == "0.0.0.0")
        host = "localhost";
    uint16_t bound = listener ? listener->port() : config.port;
    return "opc.tcp://" + host + ":" + std::to_string(bound) + config.endpoint_path;
}

// ---- Connections ------------------------------------------------------------------------------

void Server::Impl::accept_loop() {
    constexpr auto shortest_pause = std::chrono::milliseconds(50);
    constexpr auto longest_pause = std::chrono::milliseconds(1000);
    auto pause = std::chrono::milliseconds(0);
    // Out of descriptors, memory or threads: the clients that leave will make room, so the
    // acceptor waits and tries again rather than give up the port. One line says so.
    auto wait_after = [&](const std::string& failure) {
        if (pause.count() == 0)
            log_line("cannot accept a connection, retrying: " + failure);
        // The backoff starts from 0, and 0*2 clamps up to 50 ms. It then doubles: 100, 200, 400,
        // 800, and then stays at 1000 ms. The sleep runs in 50 ms steps, so stop() is noticed
        // within one step.
        pause = std::clamp(pause * 2, shortest_pause, longest_pause);
        for (auto waited = std::chrono::milliseconds(0); waited < pause && running;
             waited += shortest_pause) {
            std::this_thread::sleep_for(shortest_pause);
        }
    };
    while (running) {
        int failure = 0;
        auto socket = listener->accept(&failure);
        // No socket and no error code means the listener was closed, which ends the loop just as
        // running turning false does.
        if (!running || (!socket && failure == 0))
            break;
        // Whatever fails here (a thread, memory) costs the new client its connection, never
        // the port.
        try {
            if (!socket) {
                wait_after(std::string("accept: ") + std::strerror(failure));
                continue;
            }
            // The first success after failures logs the recovery once and resets the backoff, so
            // the next failure is logged again.
            if (pause.count() != 0) {
                log_line("accepting connections again");
                pause = std::chrono::milliseconds(0);
            }
            admit(std::move(*socket));
        } catch (const std::exception& error) {
            // wait_after can itself throw, for example when building its log line fails to
            // allocate; a fixed one-second pause then stands in for it.
            try {
                wait_after(error.what());
            } catch (const std::exception&) {
                std::this_thread::sleep_for(longest_pause);
            }
        }
    }
}

namespace {

// Whether the peer has closed its end (or the connection failed), without reading from it.
bool peer_hung_up(const tcp::Socket& socket) {
    // With a zero timeout, poll only checks and never blocks or reads. A hang-up or error bit on
    // the single descriptor counts as the peer having gone.
    pollfd watch{.fd = socket.fd(), .events = POLLRDHUP, .revents = 0};
    return ::poll(&watch, 1, 0) == 1 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

void Server::Impl::admit(tcp::Socket socket) {
    // Runs on the acceptor thread, and connections_mutex is held for all of it: reaping, counting,
    // eviction and insertion.
    std::lock_guard lock(connections_mutex);
    // Reap the threads of connections that have ended.
    for (auto it = connections.begin(); it != connections.end();) {
        // finished is set as the very last step of serve, so this join waits for a thread that is
        // already ending.
        if ((*it)->finished) {
            (*it)->thread.join();
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
    // A client that hung up a moment ago still has its reader to run; its slot is free already.
    auto open = std::count_if(connections.begin(), connections.end(), [](const auto& connection) {
        // Evicted connections and those whose peer already hung up are not counted, because their
        // readers will end them shortly.
        return !connection->evicted && !peer_hung_up(connection->socket);
    });
    if (std::size_t(open) >= config.limits.max_connections) {
        // At the limit, an idle connection without a session is shut down and the newcomer is
        // admitted in its place; the evicted one is reaped on a later admit. With none to evict,
        // the newcomer receives a BadTcpNotEnoughResources Error message and is not kept, and a
        // failure to send that message is ignored.
        if (auto idle = idle_connection_to_evict()) {
            log_line("closing a connection without a session to make room for a new client");
            idle->evicted = true;
            idle->socket.shutdown();
        } else {
            std::vector<uint8_t> bytes;
            tcp::write_transport_message(
                bytes, tcp::MessageKind::Error,
                tcp::ErrorMessage{status::BadTcpNotEnoughResources, "too many connections"});
            try {
                socket.send_all(bytes);
            } catch (const StatusError&) {
            }
            return;
        }
    }
    // The reader thread's lambda holds its own copy of the shared_ptr, so the Connection outlives
    // its removal from the list until serve returns.
    auto connection = std::make_shared<Connection>();
    connection->socket = std::move(socket);
    connection->socket.set_send_timeout(std::chrono::milliseconds(config.limits.send_timeout_ms));
    // accepted_at is measured against sessionless_grace_ms when the server looks for a connection
    // to evict.
    connection->accepted_at = Clock::now();
    connection->thread = std::thread([this, connection] { serve(connection); });
    connections.push_back(connection);
}

std::shared_ptr<Connection> Server::Impl::idle_connection_to_evict() {
    // The caller holds connections_mutex; state_mutex is taken only long enough to collect the
    // channel ids that sessions are bound to.
    std::set<uint32_t> channels_with_session;
    {
        std::lock_guard lock(state_mutex);
        for (const auto& [token, session] : sessions) {
            // Sessions with channel_id 0 are left out, so a connection with no channel open
            // (open_channel_id 0) still counts as sessionless.
            if (session->channel_id != 0)
                channels_with_session.insert(session->channel_id);
        }
    }
    // A connection accepted at or before this instant has used up its grace period.
    auto settled = Clock::now() - std::chrono::milliseconds(config.limits.sessionless_grace_ms);
    // The list keeps the order of arrival: the first match is the oldest.
    std::shared_ptr<Connection> oldest;
    std::size_t without_session = 0;
    for (const auto& connection : connections) {
        // Connections already evicted, finished, or carrying a session's channel are never chosen.
        if (connection->evicted || connection->finished ||
            channels_with_session.contains(connection->open_channel_id))
            continue;
        // The first connection past its grace is the oldest such one and is returned at once.
        if (connection->accepted_at <= settled)
            return connection;
        if (!oldest)
            oldest = connection;
        ++without_session;
    }
    // Within the grace a lone client finishing its handshake keeps its slot, but a crowd of
    // fresh connections that stay idle would refuse every newcomer until the grace ends: the
    // oldest of them gives way, and a client that just arrived is the last to go.
    return without_session >= 2 ? oldest : nullptr;
}

void Server::Impl::serve(const std::shared_ptr<Connection>& connection) {
    // Out of memory even for the Error message: the connection closes without it.
    auto close_with_error = [&](StatusCode status, const char* reason) noexcept {
        try {
            log_line(std::string("closing a connection: ") + status_name(status) + ": " + reason);
            std::vector<uint8_t> bytes;
            tcp::write_transport_message(bytes, tcp::MessageKind::Error,
                                         tcp::ErrorMessage{status, reason});
            std::lock_guard lock(connection->send_mutex);
            queue_bytes(*connection, std::move(bytes));
        } catch (const std::exception&) {
        }
    };
    try {
        start_writer(connection);
        serve_messages(connection);
    } catch (const StatusError& error) {
        // A StatusError raised while the server is stopping is not reported to the client.
        if (running)
            close_with_error(error.status(), error.what());
    } catch (const std::exception& error) {
        close_with_error(status::BadTcpInternalError, error.what());
    }
    finish_calls(*connection);
    finish_writer(*connection);
    connection->socket.shutdown();
    try {
        release_sessions(*connection);
    } catch (const std::exception& error) {
        log_line(std::string("cannot release the sessions of a closed connection: ") +
                 error.what());
    }
    connection->finished = true;
}

void Server::Impl::start_writer(const std::shared_ptr<Connection>& connection) {
    // The writer captures the Connection by reference. finish_writer joins it before serve
    // returns, and the reader's shared_ptr keeps the Connection alive until then.
    connection->writer = std::thread([this, &c = *connection] {
        std::unique_lock lock(c.send_mutex);
        while (true) {
            c.send_ready.wait(lock, [&] { return !c.send_queue.empty() || c.sending_closed; });
            // The wait returns on a non-empty queue first, so messages queued before
            // sending_closed are still sent. The writer exits only when the queue is empty and
            // sending is closed.
            if (c.send_queue.empty())
                return;
            auto bytes = std::move(c.send_queue.front());
            c.send_queue.pop_front();
            // The lock is released during the blocking send, so handlers can keep queueing while a
            // slow client is served. The send timeout bounds how long this can take.
            lock.unlock();
            std::optional<StatusError> failure;
            try {
                c.socket.send_all(bytes);
            } catch (const StatusError& error) {
                failure = error;
            }
            lock.lock();
            // Bytes are released only after the send finishes, so drain_send_queues waits until
            // the bytes have actually left.
            c.queued_bytes -= bytes.size();
            c.send_ready.notify_all();  // stop() may wait for the queue to drain
            if (failure) {
                // The reader sees the socket closed and ends the connection.
                // Closed on purpose already (queue bound, stop) needs no second line.
                if (!c.sending_closed && running)
                    log_line(std::string("closing a connection: ") + failure->what());
                // After a failed send the rest of the queue is discarded and sending_closed stays
                // set, so later queue_bytes calls drop their data.
                drop_queue(c);
                c.socket.shutdown();
                return;
            }
        }
    });
}

void Server::Impl::drop_queue(Connection& connection) {
    // The caller holds send_mutex. Setting sending_closed makes the writer exit once the queue is
    // empty and makes queue_bytes drop anything later.
    connection.sending_closed = true;
    for (const auto& bytes : connection.send_queue)
        connection.queued_bytes -= bytes.size();
    connection.send_queue.clear();
}

void Server::Impl::queue_bytes(Connection& connection, std::vector<uint8_t> bytes) {
    // The caller holds send_mutex. With a 1 MB limit, 900 KB queued and a 200 KB response, the
    // connection is closed instead of queueing.
    if (connection.sending_closed)
        return;
    if (connection.queued_bytes + bytes.size() > config.limits.max_send_queue_bytes) {
        log_line("closing a connection that does not read its responses: " +
                 std::to_string(connection.queued_bytes.load()) + " bytes wait to be sent");
        drop_queue(connection);
        connection.socket.shutdown();
        connection.send_ready.notify_all();
        return;
    }
    connection.queued_bytes += bytes.size();
    connection.send_queue.push_back(std::move(bytes));
    connection.send_ready.notify_all();
}

void Server::Impl::drain_send_queues(Clock::time_point deadline) {
    // All connections share one deadline, so the whole drain takes at most stop_drain_time and not
    // that time per connection.
    for (auto& connection : connections) {
        std::unique_lock lock(connection->send_mutex);
        connection->send_ready.wait_until(lock, deadline,
                                          [&] { return connection->queued_bytes == 0; });
    }
}

void Server::Impl::finish_writer(Connection& connection) {
    {
        std::lock_guard lock(connection.send_mutex);
        connection.sending_closed = true;
    }
    connection.send_ready.notify_all();
    if (connection.writer.joinable())
        connection.writer.join();
}

DecodeLimits Server::Impl::request_limits(const Connection& connection) const {
    // The decode budget is the smaller of the per-request maximum and the connection memory not
    // yet taken by queued sends. With 64 MB memory, 60 MB queued and a 16 MB maximum, the budget
    // is 4 MB; once the queue reaches the memory limit it is 0.
    auto limits = decode_limits;
    std::size_t memory = config.limits.max_connection_memory_bytes;
    std::size_t queued = connection.queued_bytes;
    limits.max_decoded_bytes = std::min<std::size_t>(config.limits.max_request_decoded_bytes,
                                                     queued < memory ? memory - queued : 0);
    return limits;
}

void Server::Impl::release_sessions(const Connection& connection) {
    auto channel_id = connection.open_channel_id.load();
    // A connection that never opened a channel has no sessions bound to it.
    if (channel_id == 0)
        return;
    std::lock_guard lock(state_mutex);
    for (auto& [token, session] : sessions) {
        // Bound sessions are unbound (channel_id 0) rather than removed here.
        if (session->channel_id == channel_id)
            session->channel_id = 0;
    }
}

void Server::Impl::serve_messages(const std::shared_ptr<Connection>& connection) {
    auto& socket = connection->socket;
    // Hello and OpenSecureChannel have this long in all, however slowly their bytes come.
    socket.set_receive_deadline(Clock::now() +
                                std::chrono::milliseconds(config.limits.handshake_timeout_ms));
    std::vector<uint8_t> chunk;
    std::vector<uint8_t> body;
    // The first message must be a Hello; it fixes the buffer sizes of this connection.
    if (!tcp::read_chunk(socket, chunk, config.limits.receive_buffer_size))
        return;
    if (tcp::parse_header(chunk).kind != tcp::MessageKind::Hello) {
        throw StatusError(status::BadTcpMessageTypeInvalid, "expected Hello");
    }
    tcp::ChannelLimits own;
    own.receive_chunk_size = config.limits.receive_buffer_size;
    own.send_chunk_size = config.limits.send_buffer_size;
    own.max_receive_message_size = config.limits.max_message_size;
    own.max_receive_chunk_count = config.limits.max_chunk_count;
    auto negotiated =
        tcp::negotiate_as_server(tcp::read_transport_message<tcp::HelloMessage>(chunk), own);
    // The limits agreed with the client are set on the channel before the Acknowledge is queued or
    // any further chunk is read.
    connection->channel.set_limits(negotiated.limits);
    {
        std::vector<uint8_t> bytes;
        tcp::write_transport_message(bytes, tcp::MessageKind::Acknowledge, negotiated.acknowledge);
        std::lock_guard lock(connection->send_mutex);
        queue_bytes(*connection, std::move(bytes));
    }

    // One context is reused for every request on this connection, including its body buffer, and
    // request_id is updated per message.
    RequestContext context{connection, 0, body};
    // Until stop() closes the socket, whatever it has queued for this client first: a reader
    // that left on its own at the stop would take its Publish requests with it.
    while (true) {
        if (!tcp::read_chunk(socket, chunk, negotiated.limits.receive_chunk_size))
            return;
        auto kind = tcp::parse_header(chunk).kind;
        // An Error message from the client ends the connection quietly, with no reply.
        if (kind == tcp::MessageKind::Error)
            return;
        if (kind != tcp::MessageKind::Open && kind != tcp::MessageKind::Close &&
            kind != tcp::MessageKind::Message) {
            throw StatusError(status::BadTcpMessageTypeInvalid, "unexpected message type");
        }
        // Until a channel is open, only OpenSecureChannel chunks are accepted.
        if (!connection->channel_open && kind != tcp::MessageKind::Open) {
            throw StatusError(status::BadTcpSecureChannelUnknown, "no secure channel is open");
        }
        // The channel assembles multi-chunk messages and returns nothing until the final chunk. An
        // aborted message is discarded.
        auto message = connection->channel.read_chunk(chunk);
        if (!message || message->abort)
            continue;
        switch (message->kind) {
            case tcp::MessageKind::Open:
                open_channel(*connection, *message, body);
                break;
            // CloseSecureChannel ends the loop, and serve's teardown follows.
            case tcp::MessageKind::Close:
                return;
            default:
                context.request_id = message->request_id;
                dispatch(context, *message);
        }
    }
}

void Server::Impl::open_channel(Connection& connection, const tcp::ReceivedMessage& message,
                                std::vector<uint8_t>& body) {
    // The decode budget is cut by the bytes this connection still has queued, as request_limits
    // computes.
    Decoder d(message.body, request_limits(connection));
    if (decode_message_type(d) != OpenSecureChannelRequest::binary_encoding_id) {
        throw StatusError(status::BadTcpMessageTypeInvalid, "OPN without OpenSecureChannel");
    }
    OpenSecureChannelRequest request;
    decode(d, request);
    if (request.security_mode != MessageSecurityMode::None) {
        throw StatusError(status::BadSecurityModeRejected, "only security mode None is offered");
    }
    bool renew = request.request_type == SecurityTokenRequestType::Renew;
    // Renew is valid only on an open channel and Issue only on a closed one; any mismatch ends the
    // connection.
    if (renew != connection.channel_open) {
        throw StatusError(status::BadTcpSecureChannelUnknown,
                          renew ? "renew without a channel" : "channel already open");
    }
    // A requested lifetime of 0 becomes 600000 ms; 5000 is raised to 10000; values above the
    // configured maximum are lowered to it.
    auto requested =
        request.requested_lifetime == 0 ? default_channel_lifetime_ms : request.requested_lifetime;
    auto lifetime = std::clamp<uint32_t>(requested, min_channel_lifetime_ms,
                                         config.limits.max_secure_channel_lifetime_ms);
    OpenSecureChannelResponse response;
    detail::fill_response_header(response.response_header, request.request_header.request_handle);
    {
        // Ids change under send_mutex, the lock send also holds while writing with the channel's
        // current token. The previous token id is kept next to the new one.
        std::lock_guard lock(connection.send_mutex);
        auto& channel = connection.channel;
        // A renewal keeps channel_id, so sessions bound to the channel stay bound.
        if (!renew) {
            channel.channel_id = next_channel_id++;
            connection.open_channel_id = channel.channel_id;
        }
        channel.previous_token_id = channel.token_id;
        channel.token_id = next_token_id++;
        response.security_token = {channel.channel_id, channel.token_id, DateTime::now(), lifetime};
    }
    connection.channel_open = true;
    // A client renews at 75 % of the lifetime; silence well beyond it means it is gone.
    connection.socket.set_receive_timeout(std::chrono::milliseconds(uint64_t(lifetime) * 5 / 4));
    connection.socket.set_receive_deadline(std::nullopt);
    body.clear();
    Encoder e(body);
    encode_message(e, response);
    std::vector<uint8_t> chunks;
    std::lock_guard lock(connection.send_mutex);
    connection.channel.write_message(tcp::MessageKind::Open, message.request_id, body, chunks,
                                     status::BadResponseTooLarge);
    queue_bytes(connection, std::move(chunks));
}

void Server::Impl::dispatch(RequestContext& context, const tcp::ReceivedMessage& message) {
    // Requests are decoded with the same per-connection budget as the handshake.
    Decoder d(message.body, request_limits(*context.connection));
    auto type = decode_message_type(d);
    auto service = services.find(type);
    if (service != services.end()) {
        service->second(context, d);
        return;
    }
    // Every request starts with its header: answer with the client's request handle.
    RequestHeader header;
    // For an unknown type only the header is decoded, to echo its handle with
    // BadServiceUnsupported. A header that fails to decode throws out of dispatch and ends the
    // connection.
    decode(d, header);
    send_fault(context, header.request_handle, status::BadServiceUnsupported);
}

template <Encodable T>
void Server::Impl::send(Connection& connection, uint32_t request_id, const T& message,
                        std::vector<uint8_t>& body) {
    // The response is encoded into the reused body buffer, then split into chunks under send_mutex
    // so chunks of different responses never interleave.
    body.clear();
    Encoder e(body);
    encode_message(e, message);
    std::vector<uint8_t> chunks;
    std::lock_guard lock(connection.send_mutex);
    try {
        connection.channel.write_message(tcp::MessageKind::Message, request_id, body, chunks,
                                         status::BadResponseTooLarge);
    } catch (const StatusError& error) {
        // Beyond what the client accepts: it gets the reason instead of the response.
        auto fault = detail::service_fault(message.response_header.request_handle, error.status());
        body.clear();
        encode_message(e, fault);
        connection.channel.write_message(tcp::MessageKind::Message, request_id, body, chunks,
                                         status::BadResponseTooLarge);
    }
    queue_bytes(connection, std::move(chunks));
}

// The caller threads of method calls answer from method_call.cpp.
template void Server::Impl::send(Connection&, uint32_t, const CallResponse&, std::vector<uint8_t>&);
template void Server::Impl::send(Connection&, uint32_t, const ServiceFault&, std::vector<uint8_t>&);

void Server::Impl::send_fault(RequestContext& context, uint32_t request_handle, StatusCode status) {
    send(*context.connection, context.request_id, detail::service_fault(request_handle, status),
         context.body_buffer);
}

// Sends the responses queued by the publishing side, reusing one body buffer. Items whose
// connection has already finished are skipped.
void Server::Impl::send_outgoing(std::vector<detail::Outgoing>& outgoing) {
    std::vector<uint8_t> body;
    for (auto& item : outgoing) {
        if (item.connection->finished)
            continue;
        try {
            std::visit(
                [&](const auto& message) {
                    send(*item.connection, item.request_id, message, body);
                },
                item.message);
        } catch (const std::exception& error) {
            // This client loses its connection (the reader notices and ends it), no one else.
            log_line(std::string("closing a connection whose response failed: ") + error.what());
            // Shutting the socket makes that connection's reader end it; the remaining items are
            // still sent.
            item.connection->socket.shutdown();
        }
    }
    outgoing.clear();
}

template <class Request, class Result>
void Server::Impl::add_service(Result (Impl::*handler)(RequestContext&, Session*, Request&),
                               bool needs_session) {
    // Each service is stored as a closure keyed by the request's binary encoding id. The closure
    // decodes the request, finds the session when one is required, calls the handler and sends its
    // response or a ServiceFault.
    services[Request::binary_encoding_id] = [this, handler, needs_session](RequestContext& context,
                                                                           Decoder& d) {
        // A request that does not decode ends the connection (the caller sends the Error); one
        // too big to hold is refused and the connection stays.
        Request request;
        try {
            decode(d, request);
        } catch (const DecodeError&) {
            // Only a decode that ran out of budget is answered with a fault; a malformed request
            // is rethrown and ends the connection.
            if (!d.budget_exhausted())
                throw;
            // A budget below the configured maximum means queued sends cut it down, so the result
            // is BadResourceUnavailable. In the 4 MB example above, a 10 MB request gets that
            // status, while a request over the full maximum gets BadRequestTooLarge.
            bool for_connection =
                d.limits().max_decoded_bytes < config.limits.max_request_decoded_bytes;
            log_line(std::string("refusing a ") + std::string(Request::type_name) +
                     (for_connection ? " beyond what its connection may still hold"
                                     : " too large to decode"));
            // The request handle is whatever part of the header was decoded before the budget ran
            // out.
            send_fault(
                context, request.request_header.request_handle,
                for_connection ? status::BadResourceUnavailable : status::BadRequestTooLarge);
            return;
        }
        auto handle = request.request_header.request_handle;
        try {
            std::shared_ptr<Session> session;
            if (needs_session)
                session = find_session(context, request.request_header);
            auto result = (this->*handler)(context, session.get(), request);
            if constexpr (is_optional<Result>::value) {
                // An empty optional means the handler keeps the request and answers it later, so
                // nothing is sent now.
                if (!result)
                    return;  // answered later (Publish)
                detail::fill_response_header(result->response_header, handle);
                send(*context.connection, context.request_id, *result, context.body_buffer);
            } else {
                detail::fill_response_header(result.response_header, handle);
                send(*context.connection, context.request_id, result, context.body_buffer);
            }
        } catch (const DecodeError& error) {
            send_fault(context, handle, error.status());
        } catch (const StatusError& error) {
            // BadConnectionClosed is passed up to end the connection instead of being answered
            // with a fault.
            if (error.status() == status::BadConnectionClosed)
                throw;
            send_fault(context, handle, error.status());
        } catch (const std::exception& error) {
            // Out of memory, or a fault in a write handler: this request fails, the server
            // and the connection go on.
            bool memory = dynamic_cast<const std::bad_alloc*>(&error) != nullptr;
            log_line(std::string(Request::type_name) + " failed: " + error.what());
            send_fault(context, handle, memory ? status::BadOutOfMemory : status::BadInternalError);
        }
    };
}

void Server::Impl::register_services() {
    // The flag decides whether find_session runs before the handler. A StatusError from
    // find_session is answered with a fault like any other.
    add_service(&Impl::get_endpoints, false);
    add_service(&Impl::find_servers, false);
    add_service(&Impl::create_session, false);
    add_service(&Impl::activate_session, false);
    add_service(&Impl::close_session, false);
    add_service(&Impl::browse, true);
    add_service(&Impl::browse_next, true);
    add_service(&Impl::translate, true);
    add_service(&Impl::register_nodes, true);
    add_service(&Impl::unregister_nodes, true);
    add_service(&Impl::read, true);
    add_service(&Impl::write, true);
    add_service(&Impl::create_subscription, true);
    add_service(&Impl::modify_subscription, true);
    add_service(&Impl::set_publishing_mode, true);
    add_service(&Impl::delete_subscriptions, true);
    add_service(&Impl::transfer_subscriptions, true);
    add_service(&Impl::create_monitored_items, true);
    add_service(&Impl::modify_monitored_items, true);
    add_service(&Impl::set_monitoring_mode, true);
    add_service(&Impl::delete_monitored_items, true);
    add_service(&Impl::publish, true);
    add_service(&Impl::republish, true);
    add_service(&Impl::history_read, true);
    add_service(&Impl::call, true);
}

// ---- Public API -------------------------------------------------------------------------------

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Server::~Server() {
    // Stopping in the destructor joins every thread before Impl is destroyed; stop() returns at
    // once if the server is not running.
    stop();
}

void Server::start() {
    // Each object starts only once; after stop() it cannot start again.
    if (impl_->running || impl_->stopped) {
        throw std::logic_error("a server starts once");
    }
    // The listener exists and running is set before the threads start, because accept_loop uses
    // both right away.
    impl_->listener.emplace(impl_->config.host, impl_->config.port);
    impl_->running = true;
    impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
    impl_->publisher = std::thread([this] { impl_->publish_loop(); });
}

void Server::stop() {
    if (!impl_->running)
        return;
    impl_->running = false;
    impl_->stopped = true;
    // Closing the listener makes accept return with no socket, which ends accept_loop so the join
    // can complete.
    impl_->listener->close();
    impl_->acceptor.join();
    {
        std::lock_guard lock(impl_->state_mutex);
        // The flag is set under state_mutex so the publisher wakes and sees running is false.
        impl_->publisher_poked = true;
    }
    impl_->publisher_wake.notify_all();
    impl_->publisher.join();
    std::vector<detail::Outgoing> remaining;
    {
        std::lock_guard state(impl_->state_mutex);
        // The last publish responses are collected under state_mutex and sent after releasing it.
        impl_->publish_remaining(remaining);
    }
    impl_->send_outgoing(remaining);
    std::lock_guard lock(impl_->connections_mutex);
    // connections_mutex is held from here on. The queues drain first; shutting the sockets then
    // makes every reader's loop end, so the joins complete.
    impl_->drain_send_queues(Clock::now() + stop_drain_time);
    for (auto& connection : impl_->connections)
        connection->socket.shutdown();
    for (auto& connection : impl_->connections)
        connection->thread.join();
    impl_->connections.clear();
    std::lock_guard state(impl_->state_mutex);
    // Sessions are cleared last, after every reader has detached its own.
    impl_->sessions.clear();
}

uint16_t Server::port() const {
    return impl_->listener ? impl_->listener->port() : 0;
}

std::string Server::endpoint_url() const {
    return impl_->endpoint_url();
}

uint16_t Server::add_namespace(std::string uri) {
    // Takes state_mutex before the space mutex, the same order as set_values.
    std::lock_guard state(impl_->state_mutex);
    std::unique_lock lock(impl_->space.mutex());
    auto& namespaces = impl_->namespaces;
    auto found = std::find(namespaces.begin(), namespaces.end(), uri);
    // A URI already present returns its index unchanged. Otherwise it is appended: with [standard,
    // app], a new URI gets index 2.
    if (found != namespaces.end()) {
        return static_cast<uint16_t>(found - namespaces.begin());
    }
    namespaces.push_back(std::move(uri));
    auto* array = impl_->space.find(NodeId(id::Server_NamespaceArray));
    array->value.value = namespaces;
    // The NamespaceArray node gets the new list and is sampled, so items monitoring it see the
    // change.
    impl_->sample_stored({array}, DateTime::now());
    return static_cast<uint16_t>(namespaces.size() - 1);
}

namespace {

detail::Node& add_child(detail::AddressSpace& space, const NodeId& parent, detail::Node node,
                        uint32_t type_definition) {
    const auto* parent_node = space.find(parent);
    // The parent must already exist; nothing is inserted otherwise.
    if (parent_node == nullptr) {
        throw std::invalid_argument("parent node " + parent.to_string() + " does not exist");
    }
    // Children of folders are organised by them; children of other objects are components.
    bool parent_is_folder = space.type_definition(*parent_node) == NodeId(id::FolderType);
    auto id = node.id;
    auto& inserted = space.insert(std::move(node));
    space.add_reference(parent, NodeId(parent_is_folder ? id::Organizes : id::HasComponent), id);
    space.add_reference(id, NodeId(id::HasTypeDefinition), NodeId(type_definition));
    return inserted;
}

detail::Node named_node(const NodeId& id, NodeClass node_class, const std::string& name) {
    detail::Node node;
    node.id = id;
    node.node_class = node_class;
    // The browse name takes the node id's namespace index, and the display name has no locale.
    node.browse_name = QualifiedName{id.namespace_index, name};
    node.display_name = LocalizedText{"", name};
    return node;
}

}  // namespace

void Server::add_folder(const NodeId& parent, const NodeId& id, const std::string& name) {
    // Callers take the space mutex exclusively before add_child, since it inserts nodes and
    // references.
    std::unique_lock lock(impl_->space.mutex());
    add_child(impl_->space, parent, named_node(id, NodeClass::Object, name), id::FolderType);
}

void Server::add_variable(const NodeId& parent, const NodeId& id, const std::string& name,
                          const NodeId& data_type, const Variant& initial, bool writable) {
    auto node = named_node(id, NodeClass::Variable, name);
    node.data_type = data_type;
    // value_rank 1 marks a one-dimensional array and -1 a scalar, chosen from the initial value.
    node.value_rank = initial.is_array() ? 1 : -1;
    node.access_level = access_level::current_read | (writable ? access_level::current_write : 0);
    // Values are stored, never computed when read: an item can sample every one as it comes.
    node.minimum_sampling_interval = 0;
    auto now = DateTime::now();
    node.value.value = initial;
    node.value.source_timestamp = now;
    node.value.server_timestamp = now;
    std::unique_lock lock(impl_->space.mutex());
    add_child(impl_->space, parent, std::move(node), id::BaseDataVariableType);
}

namespace {

// The id of a method's InputArguments or OutputArguments property: the method's id and a suffix.
NodeId property_id(const NodeId& method, const std::string& suffix) {
    // A string id gets the suffix appended in the same namespace: id "Pump.Start" with
    // ".InputArguments" gives "Pump.Start.InputArguments". Other id kinds use their full text form
    // plus the suffix.
    if (const auto* text = std::get_if<std::string>(&method.identifier))
        return NodeId(method.namespace_index, *text + suffix);
    return NodeId(method.namespace_index, method.to_string() + suffix);
}

detail::Node argument_property(const NodeId& method, const std::string& name,
                               const std::vector<Argument>& arguments) {
    auto node = named_node(property_id(method, "." + name), NodeClass::Variable, name);
    // Browse name namespace 0 is the standard namespace.
    node.browse_name.namespace_index = 0;  // a standard property's name
    node.data_type = NodeId(id::Argument);
    node.value_rank = 1;
    std::vector<ExtensionObject> list;
    for (const auto& argument : arguments)
        list.push_back(to_extension_object(argument));
    node.value.value = std::move(list);
    auto now = DateTime::now();
    node.value.source_timestamp = now;
    node.value.server_timestamp = now;
    return node;
}

}  // namespace

void Server::add_method(const NodeId& parent, const NodeId& id, const std::string& name,
                        std::vector<Argument> inputs, std::vector<Argument> outputs,
                        MethodHandler handler) {
    // Everything is checked before anything is inserted: the handler, the parent being an Object,
    // and the property ids being free and different from the method id.
    if (!handler)
        throw std::invalid_argument("method " + id.to_string() + " has no handler");
    std::unique_lock lock(impl_->space.mutex());
    auto& space = impl_->space;
    const auto* parent_node = space.find(parent);
    if (parent_node == nullptr || parent_node->node_class != NodeClass::Object) {
        throw std::invalid_argument("parent of method " + id.to_string() + ", " +
                                    parent.to_string() + ", is not an object");
    }
    std::vector<detail::Node> properties;
    // An argument property is created only for a non-empty argument list.
    if (!inputs.empty())
        properties.push_back(argument_property(id, "InputArguments", inputs));
    if (!outputs.empty())
        properties.push_back(argument_property(id, "OutputArguments", outputs));
    for (const auto& property : properties) {
        if (space.find(property.id) != nullptr || property.id == id)
            throw std::invalid_argument("node " + property.id.to_string() + " already exists");
    }
    auto method = named_node(id, NodeClass::Method, name);
    method.executable = true;
    space.insert(std::move(method));
    space.add_reference(parent, NodeId(id::HasComponent), id);
    for (auto& property : properties) {
        auto property_node_id = property.id;
        space.insert(std::move(property));
        space.add_reference(id, NodeId(id::HasProperty), property_node_id);
        space.add_reference(property_node_id, NodeId(id::HasTypeDefinition),
                            NodeId(id::PropertyType));
    }
    // The method's arguments and handler are stored as a shared const Method, replacing any entry
    // for the same id.
    impl_->methods[id] = std::make_shared<const detail::Method>(
        detail::Method{std::move(inputs), std::move(outputs), std::move(handler)});
}

void Server::set_executable(const NodeId& method, bool executable) {
    std::unique_lock lock(impl_->space.mutex());
    auto* node = impl_->space.find(method);
    // Only Method nodes are accepted; anything else throws invalid_argument.
    if (node == nullptr || node->node_class != NodeClass::Method)
        throw std::invalid_argument("set_executable: " + method.to_string() + " is not a method");
    node->executable = executable;
}

void Server::set_writable(const NodeId& id, bool writable) {
    std::unique_lock lock(impl_->space.mutex());
    auto* node = impl_->space.find(id);
    if (node == nullptr || node->node_class != NodeClass::Variable) {
        throw std::invalid_argument("set_writable: " + id.to_string() + " is not a variable");
    }
    // The access level is rebuilt from scratch, and history_read stays set exactly when the node
    // has a history ring.
    node->access_level = static_cast<uint8_t>(access_level::current_read |
                                              (writable ? access_level::current_write : 0) |
                                              (node->history ? access_level::history_read : 0));
}

void Server::set_historizing(const NodeId& id, std::size_t depth) {
    std::unique_lock lock(impl_->space.mutex());
    auto* node = impl_->space.find(id);
    // History is kept only for scalar Double variables.
    if (node == nullptr || node->node_class != NodeClass::Variable ||
        node->data_type != NodeId(id::Double) || node->value_rank != -1) {
        throw std::invalid_argument("set_historizing: " + id.to_string() +
                                    " is not a scalar Double variable");
    }
    // Depth 0 removes the history and clears history_read. Any other depth resizes the existing
    // ring or creates a new one, and sets history_read.
    if (depth == 0) {
        node->history.reset();
        node->access_level &= static_cast<uint8_t>(~access_level::history_read);
        return;
    }
    if (node->history) {
        node->history->resize(depth);
    } else {
        node->history = std::make_unique<detail::HistoryRing>(depth);
    }
    node->access_level |= access_level::history_read;
}

Server::HistoryUsage Server::history_usage() const {
    // A shared lock is enough, since the totals are only read.
    std::shared_lock lock(impl_->space.mutex());
    HistoryUsage usage;
    // Adds one variable, its sample count and its byte count per history ring.
    impl_->space.for_each_history([&usage](const detail::HistoryRing& ring) {
        usage.variables += 1;
        usage.samples += ring.size();
        usage.bytes += ring.bytes();
    });
    return usage;
}

void Server::set_values(const std::vector<ValueUpdate>& batch) {
    // Takes state_mutex, then the space mutex, then checks every id before changing any. One bad
    // id throws and leaves all values as they were.
    std::lock_guard state(impl_->state_mutex);
    std::unique_lock lock(impl_->space.mutex());
    std::vector<detail::Node*> targets;
    targets.reserve(batch.size());
    for (const auto& update : batch) {
        auto* node = impl_->space.find(update.node_id);
        if (node == nullptr || node->node_class != NodeClass::Variable) {
            throw std::invalid_argument("set_values: " + update.node_id.to_string() +
                                        " is not a variable");
        }
        targets.push_back(node);
    }
    // One server timestamp is used for the whole batch. Each value is appended to its history ring
    // when it has one, and all targets are then sampled together.
    auto now = DateTime::now();
    for (std::size_t i = 0; i < batch.size(); ++i) {
        auto& value = targets[i]->value;
        value.value = batch[i].value;
        value.status = batch[i].status;
        value.source_timestamp = batch[i].source_timestamp;
        value.server_timestamp = now;
        if (targets[i]->history)
            targets[i]->history->append(value);
    }
    impl_->sample_stored({targets.begin(), targets.end()}, now);
}

void Server::set_write_handler(WriteHandler handler) {
    // The shared copy is built outside the lock, so only the pointer swap happens under
    // handler_mutex.
    auto shared = std::make_shared<WriteHandler>(std::move(handler));
    std::lock_guard lock(impl_->handler_mutex);
    impl_->write_handler = std::move(shared);
}

}  // namespace opcua
