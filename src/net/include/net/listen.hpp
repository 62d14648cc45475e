#pragma once
// Listening for connections and taking them. Every accepted socket has Nagle off.
#include <sys/socket.h>

#include <string>

#include "net/descriptor.hpp"

namespace net {

// Binds socket to address and listens (a backlog of 64). SO_REUSEADDR comes first, so that a
// restarted server gets its port back while the old connections linger in TIME_WAIT. False when
// bind or listen fails (errno says why).
bool bind_and_listen(int socket, const sockaddr* address, socklen_t size);

// A non-blocking listener on a numeric IPv4 host (see ipv4_address); port 0 picks a free one.
// Throws std::system_error whose text is "HOST:PORT".
Descriptor listen_tcp(const std::string& host, int port);

enum class Mode { blocking, nonblocking };

// Takes one pending connection, close-on-exec and in the given mode. Empty when accept fails:
// errno says why (EAGAIN: none is waiting on a non-blocking listener).
Descriptor accept(int listener, Mode mode);

}  // namespace net
