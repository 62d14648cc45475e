/*
 * Tests the net library's socket helpers: that a Descriptor closes what it owns, that listen,
 * connect and accept set their socket options, that local_port reads an IPv6 socket, that failures
 * name the address in their text and carry an error code, and that connect ends connected, refused
 * or timed out. Small helpers below read flags and options straight from the raw descriptors with
 * fcntl and getsockopt, so each check is independent of the library's own accessors.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "loopback_pair.hpp"

namespace {

using namespace std::chrono_literals;

// The getsockopt result is checked with a non-fatal expectation that prints the errno text.
int option(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0) << std::strerror(errno);
    return value;
}

bool nonblocking(int fd) {
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

bool close_on_exec(int fd) {
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// F_GETFD returns -1 on a descriptor number that is not open, so this tells a closed descriptor
// from an open one without touching its flags.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(Descriptor, ClosesWhatItOwnedWhenItGoesOrTakesAnother) {
    net::Descriptor first = net::tcp_socket(AF_INET);
    net::Descriptor second = net::tcp_socket(AF_INET);
    const int first_fd = first.get();
    const int second_fd = second.get();
    ASSERT_TRUE(first && second);

    // Move-assignment must close the descriptor first held before taking second's, and second must
    // give up ownership.
    first = std::move(second);
    EXPECT_FALSE(is_open(first_fd)) << "the replaced descriptor leaks";
    EXPECT_EQ(first.get(), second_fd);
    EXPECT_FALSE(second) << "the moved-from owner would close it a second time";
    { net::Descriptor last = std::move(first); }
    EXPECT_FALSE(is_open(second_fd));
}

// Both ends of every connection have Nagle off and are close-on-exec, so that neither a held-back
// step nor a socket inherited by a child program survives; the listener rebinds at once.
TEST(Listen, ListenerConnectAndAcceptSetTheirOptions) {
    // Port 0 lets the kernel pick a free port, which local_port reads back for the clients.
    net::Descriptor listener = net::listen_tcp("127.0.0.1", 0);
    EXPECT_TRUE(nonblocking(listener.get()));
    EXPECT_TRUE(close_on_exec(listener.get()));
    EXPECT_EQ(option(listener.get(), SOL_SOCKET, SO_REUSEADDR), 1);

    for (net::Mode mode : {net::Mode::blocking, net::Mode::nonblocking}) {
        SCOPED_TRACE(mode == net::Mode::blocking ? "blocking" : "non-blocking");
        net::Descriptor client = net::connect_tcp("127.0.0.1", net::local_port(listener.get()));
        net::Descriptor server = net::accept(listener.get(), mode);
        ASSERT_TRUE(server) << std::strerror(errno);
        EXPECT_EQ(nonblocking(server.get()), mode == net::Mode::nonblocking);
        EXPECT_FALSE(nonblocking(client.get()));
        for (int fd : {client.get(), server.get()}) {
            EXPECT_NE(option(fd, IPPROTO_TCP, TCP_NODELAY), 0);
            EXPECT_TRUE(close_on_exec(fd));
        }
    }
    // Each connection made in the loop was accepted, so the queue is empty and a non-blocking
    // accept returns an empty descriptor with errno EAGAIN.
    EXPECT_FALSE(net::accept(listener.get(), net::Mode::nonblocking));
    EXPECT_EQ(errno, EAGAIN) << "a non-blocking listener with nothing queued";
}

TEST(Listen, LocalPortOfAnIpv6Socket) {
    net::Descriptor socket = net::tcp_socket(AF_INET6);
    if (!socket) {
        GTEST_SKIP() << "no IPv6: " << std::strerror(errno);
    }
    // The zeroed port lets bind pick one, and in6addr_loopback is the IPv6 loopback address.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    if (!net::bind_and_listen(socket.get(), reinterpret_cast<const sockaddr*>(&address),
                              sizeof address)) {
        GTEST_SKIP() << "no IPv6 loopback: " << std::strerror(errno);
    }
    int port = net::local_port(socket.get());
    EXPECT_GT(port, 0);
    net::Descriptor client = net::tcp_socket(AF_INET6);
    // The port read from the socket is in host order and goes back into the address in network
    // order.
    address.sin6_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(
        net::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
        net::ConnectResult::connected);
}

// The text of a failure names what was asked for, and the code says why.
TEST(Address, FailuresNameTheAddress) {
    net::Descriptor taken = net::listen_tcp("127.0.0.1", 0);
    const int taken_port = net::local_port(taken.get());
    // The probe listener closes at the end of its scope, leaving closed_port bound by nobody so
    // that a connect to it is refused.
    int closed_port = 0;
    {
        net::Descriptor probe = net::listen_tcp("127.0.0.1", 0);
        closed_port = net::local_port(probe.get());
    }
    const std::string taken_where = "127.0.0.1:" + std::to_string(taken_port);
    const std::string closed_where = "127.0.0.1:" + std::to_string(closed_port);
    struct Case {
        std::string name;
        std::function<void()> call;
        std::errc code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"port above 65535", [] { net::ipv4_address("127.0.0.1", 65536); },
         std::errc::invalid_argument, "port 65536"},
        {"negative port", [] { net::connect_tcp("127.0.0.1", -1); }, std::errc::invalid_argument,
         "port -1"},
        {"host name", [] { net::listen_tcp("localhost", 0); }, std::errc::invalid_argument,
         "address localhost"},
        {"IPv6 host", [] { net::connect_tcp("::1", 1); }, std::errc::invalid_argument,
         "address ::1"},
        {"nobody listening", [&] { net::connect_tcp("127.0.0.1", closed_port); },
         std::errc::connection_refused, closed_where},
        {"port in use", [&] { net::listen_tcp("127.0.0.1", taken_port); },
         std::errc::address_in_use, taken_where},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::make_error_code(c.code)) << error.what();
            // rfind with position 0 only matches at the start, so what() must begin with the
            // case's text followed by ": ".
            EXPECT_EQ(std::string(error.what()).rfind(c.text + ": ", 0), 0u) << error.what();
        }
    }
}

// A listener whose queue is full drops further handshakes, which a connect with a timeout must
// report as such rather than hang.
TEST(Connect, EndsConnectedRefusedOrTimedOut) {
    // The listener is set up by hand rather than with listen_tcp so that its backlog can be 0; how
    // many connections such a queue still takes depends on the kernel, hence up to eight attempts
    // below.
    net::Descriptor listener = net::tcp_socket(AF_INET);
    sockaddr_in address = net::ipv4_address("127.0.0.1", 0);
    ASSERT_TRUE(
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener.get(), 0) == 0);
    address.sin_port = htons(static_cast<uint16_t>(net::local_port(listener.get())));
    const auto* target = reinterpret_cast<const sockaddr*>(&address);

    // Every connecting socket is kept alive so the connections it made keep filling the listener's
    // queue.
    std::vector<net::Descriptor> queued;
    std::optional<net::ConnectResult> last;
    // The loop stops at the first timeout or after eight attempts, whichever comes first.
    for (int attempt = 0; attempt < 8 && last != net::ConnectResult::timed_out; ++attempt) {
        queued.push_back(net::tcp_socket(AF_INET));
        auto started = std::chrono::steady_clock::now();
        last = net::connect(queued.back().get(), target, sizeof address, 300ms);
        if (last == net::ConnectResult::timed_out) {
            // A timeout must not be reported before the whole 300 ms has passed.
            EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
        } else {
            ASSERT_EQ(last, net::ConnectResult::connected) << std::strerror(errno);
            EXPECT_FALSE(nonblocking(queued.back().get())) << "blocking again once connected";
            EXPECT_NE(option(queued.back().get(), IPPROTO_TCP, TCP_NODELAY), 0);
        }
    }
    EXPECT_EQ(last, net::ConnectResult::timed_out) << "the full queue took every connection";

    // With the listener closed the port has no listener, so the handshake is refused at once
    // rather than timing out.
    listener.reset();
    net::Descriptor refused = net::tcp_socket(AF_INET);
    EXPECT_EQ(net::connect(refused.get(), target, sizeof address, 300ms),
              net::ConnectResult::failed);
    EXPECT_EQ(errno, ECONNREFUSED);
}

}  // namespace
