/*
 * Turns a numeric IPv4 host and port into a socket address and reads back the port a socket is
 * bound to, throwing std::system_error on failure.
 */
#include "net/address.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace net {

sockaddr_in ipv4_address(const std::string& host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The check comes before the cast to 16 bits, which would otherwise wrap: 70000 would become
    // 4464.
    if (port < 0 || port > 65535) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "port " + std::to_string(port));
    }
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton returns 1 only for a valid dotted form, so a name such as "localhost" is refused.
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "address " + host);
    }
    return address;
}

int local_port(int socket) {
    // sockaddr_storage holds either family, so one buffer serves IPv4 and IPv6 sockets.
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::system_error(errno, std::generic_category(), "getsockname");
    }
    // Each family keeps its port in its own field; ntohs turns it into host order.
    return ntohs(address.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                     : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

}  // namespace net
