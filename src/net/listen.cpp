/*
 * Opens IPv4 listeners and accepts connections on them. A listener is set non-blocking only after
 * bind and listen succeed, and each accepted socket gets its flags from accept4 and then has Nagle
 * turned off.
 */
#include "net/listen.hpp"

#include <cerrno>
#include <system_error>

#include "net/address.hpp"
#include "tcp_options.hpp"

namespace net {

bool bind_and_listen(int socket, const sockaddr* address, socklen_t size) {
    int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // && skips listen when bind fails, so errno still gives bind's reason.
    return ::bind(socket, address, size) == 0 && ::listen(socket, 64) == 0;
}

Descriptor listen_tcp(const std::string& host, int port) {
    std::string where = host + ":" + std::to_string(port);
    sockaddr_in address = ipv4_address(host, port);
    Descriptor fd = tcp_socket(AF_INET);
    if (!fd ||
        !bind_and_listen(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address)) {
        throw std::system_error(errno, std::generic_category(), where);
    }
    // A non-blocking listener lets accept return EAGAIN instead of stalling a loop that polls it.
    set_nonblocking(fd.get());
    return fd;
}

Descriptor accept(int listener, Mode mode) {
    // accept4 applies close-on-exec and the mode as part of the accept, so no second call can miss
    // them.
    int flags = SOCK_CLOEXEC | (mode == Mode::nonblocking ? SOCK_NONBLOCK : 0);
    Descriptor fd(::accept4(listener, nullptr, nullptr, flags));
    if (fd) {
        set_no_delay(fd.get());
    }
    return fd;
}

}  // namespace net
