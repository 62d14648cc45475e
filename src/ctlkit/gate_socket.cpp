/*
 * POSIX helpers for the gate. Fd owns one descriptor and closes it on reset or destruction.
 * connect_tcp, listen_tcp and accept_tcp open IPv4 TCP sockets: the connected and accepted ones
 * without Nagle delay, the listener and accepted ones non-blocking. send_all writes a whole buffer
 * even on a non-blocking socket. SignalWatch turns SIGINT and SIGTERM into a descriptor that can
 * be polled. Failed socket calls become std::system_error carrying errno.
 */
#include "ctlkit/gate_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace ctlkit::gate {
namespace {

// Must run right after the failing call, before anything else can change errno.
std::system_error socket_error(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

// Accepts only dotted IPv4 text, since inet_pton parses literals; ports outside 0..65535 are
// rejected before htons would truncate them.
sockaddr_in address_of(const std::string& host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (port < 0 || port > 65535) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "port " + std::to_string(port));
    }
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "address " + host);
    }
    return address;
}

void set_nodelay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
Fd tcp_socket(const std::string& what) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        throw socket_error(what);
    }
    return fd;
}

}  // namespace

Fd::~Fd() {
    reset();
}

// The self-check keeps x = std::move(x) from closing its own descriptor; afterwards other holds
// -1, so its destructor closes nothing.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        _fd = other._fd;
        other._fd = -1;
    }
    return *this;
}

void Fd::reset() {
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

Fd connect_tcp(const std::string& host, int port) {
    std::string where = host + ":" + std::to_string(port);
    sockaddr_in address = address_of(host, port);
    Fd fd = tcp_socket(where);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw socket_error(where);
    }
    set_nodelay(fd.get());
    return fd;
}

Fd listen_tcp(const std::string& host, int port) {
    std::string where = host + ":" + std::to_string(port);
    sockaddr_in address = address_of(host, port);
    Fd fd = tcp_socket(where);
    int on = 1;
    // Lets a restarted listener bind a port whose old connections are still in TIME_WAIT; the
    // result is not checked.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 64) != 0) {
        throw socket_error(where);
    }
    set_nonblocking(fd.get());
    return fd;
}

// Returns an empty Fd when accept4 fails, for example with EAGAIN when no connection is pending on
// the non-blocking listener, so callers test the result rather than catch.
Fd accept_tcp(int listener) {
    Fd fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd) {
        set_nodelay(fd.get());
    }
    return fd;
}

int local_port(int socket) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw socket_error("getsockname");
    }
    return ntohs(address.sin_port);
}

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// MSG_NOSIGNAL makes a closed peer fail with EPIPE instead of raising SIGPIPE. On EAGAIN it waits
// up to a second for room and retries, with no overall limit; any other error or a zero-byte send
// returns false.
bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd waiting{fd, POLLOUT, 0};
            ::poll(&waiting, 1, 1000);
        } else {
            return false;
        }
    }
    return true;
}

SignalWatch::SignalWatch() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    // Blocking the signals in this thread keeps them pending, so they are read from the signalfd
    // instead of running handlers; the previous mask is kept for the destructor.
    pthread_sigmask(SIG_BLOCK, &mask, &_old_mask);
    _fd = Fd(::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!_fd) {
        throw socket_error("signalfd");
    }
}

// Closing before restoring the mask means a still-pending signal is delivered normally once
// unblocked.
SignalWatch::~SignalWatch() {
    _fd.reset();
    pthread_sigmask(SIG_SETMASK, &_old_mask, nullptr);
}

// True only when a signal arrives within the timeout and a whole signalfd_siginfo is read, which
// consumes that signal; a timeout or poll error gives false.
bool SignalWatch::wait(std::chrono::milliseconds timeout) {
    pollfd waiting{_fd.get(), POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) {
        return false;
    }
    signalfd_siginfo info{};
    return ::read(_fd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}

}  // namespace ctlkit::gate
