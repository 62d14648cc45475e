/*
 * Connects a socket, either with the system's blocking connect or with a non-blocking attempt
 * bounded by poll, and turns Nagle off on success. connect_tcp builds the address and socket and
 * throws with "HOST:PORT" when either step or the connection fails.
 */
#include "net/connect.hpp"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <system_error>

#include "net/address.hpp"
#include "tcp_options.hpp"

namespace net {
namespace {

// A non-blocking connect waited for with poll; the socket is blocking again once connected.
ConnectResult connect_within(int socket, const sockaddr* address, socklen_t size,
                             std::chrono::milliseconds timeout) {
    // The flags are saved so the original blocking mode can be put back after a success.
    int flags = ::fcntl(socket, F_GETFL);
    ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(socket, address, size);
    // An immediate success or an immediate failure needs no wait.
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd waiting{socket, POLLOUT, 0};
        // A poll result of 0 means the timeout passed with the connect still pending.
        if (::poll(&waiting, 1, static_cast<int>(timeout.count())) == 0) {
            return ConnectResult::timed_out;
        }
        // SO_ERROR holds the outcome of the pending connect. It is copied into errno so that a
        // failed result reads the same as a failed blocking connect.
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length);
        errno = error;
        rc = error == 0 ? 0 : -1;
    }
    if (rc != 0) {
        return ConnectResult::failed;
    }
    ::fcntl(socket, F_SETFL, flags);
    return ConnectResult::connected;
}

}  // namespace

ConnectResult connect(int socket, const sockaddr* address, socklen_t size,
                      std::optional<std::chrono::milliseconds> timeout) {
    ConnectResult result = ConnectResult::connected;
    // Without a timeout the socket's own mode decides how long connect waits.
    if (timeout) {
        result = connect_within(socket, address, size, *timeout);
    } else if (::connect(socket, address, size) != 0) {
        result = ConnectResult::failed;
    }
    // Nagle is turned off only on a connected socket.
    if (result == ConnectResult::connected) {
        set_no_delay(socket);
    }
    return result;
}

Descriptor connect_tcp(const std::string& host, int port) {
    std::string where = host + ":" + std::to_string(port);
    sockaddr_in address = ipv4_address(host, port);
    Descriptor fd = tcp_socket(AF_INET);
    if (!fd || net::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                            sizeof address) != ConnectResult::connected) {
        // errno is still the value from tcp_socket or from the connect, since nothing has run
        // since.
        throw std::system_error(errno, std::generic_category(), where);
    }
    return fd;
}

}  // namespace net
