// The server's service handlers behind its dispatch table. The first input byte picks a service;
// the harness writes that service's type id and a request header naming a live session, and the
// rest of the input supplies the request's own fields. A publishing pass runs after each request.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "server_impl.hpp"

namespace {

using namespace opcua;

struct Harness {
    Server::Impl impl{config()};
    std::shared_ptr<detail::Connection> connection = std::make_shared<detail::Connection>();
    std::shared_ptr<detail::Session> session = std::make_shared<detail::Session>();
    std::vector<uint32_t> request_types;
    std::thread drain;
    int peer = -1;

    static ServerConfig config() {
        ServerConfig config;
        config.limits.max_nodes_per_read = 1000;
        config.limits.max_monitored_items_per_subscription = 100;
        return config;
    }

    Harness() {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        connection->socket = tcp::Socket(fds[0]);
        connection->socket.set_send_timeout(std::chrono::milliseconds(200));
        connection->channel.channel_id = 1;
        connection->channel.token_id = 1;
        connection->channel_open = true;
        peer = fds[1];
        // Responses are read and dropped so that the server never blocks on a full socket.
        drain = std::thread([fd = peer] {
            char buffer[65536];
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
        });
        drain.detach();
        impl.start_writer(connection);
        session->session_id = NodeId(1, 1u);
        session->authentication_token = NodeId(1, "fuzz");
        session->activated = true;
        session->channel_id = 1;
        session->timeout_ms = 1e9;
        session->last_activity = Clock::now();
        impl.sessions[session->authentication_token] = session;
        impl.running = true;
        for (const auto& [type, handler] : impl.services)
            request_types.push_back(type);
        std::sort(request_types.begin(), request_types.end());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // Never destroyed: the connection's writer thread runs until the process ends.
    static Harness& harness = *new Harness;
    if (size == 0)
        return 0;
    auto& impl = harness.impl;
    {
        std::lock_guard lock(impl.state_mutex);
        auto& session = *harness.session;
        session.subscriptions.clear();
        session.publish_queue.clear();
        session.continuation_points.clear();
        session.last_activity = Clock::now();
        impl.sessions[session.authentication_token] = harness.session;
    }
    tcp::ReceivedMessage message;
    message.request_id = 1;
    Encoder e(message.body);
    encode(e, NodeId(0, harness.request_types[data[0] % harness.request_types.size()]));
    RequestHeader header;
    header.authentication_token = harness.session->authentication_token;
    header.timeout_hint = 1;
    encode(e, header);
    e.write(data + 1, size - 1);
    std::vector<uint8_t> body;
    detail::RequestContext context{harness.connection, 1, body};
    try {
        impl.dispatch(context, message);
    } catch (const StatusError&) {
        // A request that does not decode closes the connection in the real server.
    }
    std::vector<detail::Outgoing> outgoing;
    {
        std::lock_guard lock(impl.state_mutex);
        impl.run_cycles(Clock::now() + std::chrono::hours(1), outgoing);
    }
    impl.send_outgoing(outgoing);
    return 0;
}
