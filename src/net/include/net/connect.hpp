#pragma once
// Opening a connection. Every connected socket has Nagle off and stays blocking.
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

#include "net/descriptor.hpp"

namespace net {

enum class ConnectResult { connected, failed, timed_out };

// Connects socket to address, giving up after timeout when one is given, else waiting as long as
// the system does. After failed, errno says why.
ConnectResult connect(int socket, const sockaddr* address, socklen_t size,
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Connects to a numeric IPv4 host (see ipv4_address); throws std::system_error whose text is
// "HOST:PORT".
Descriptor connect_tcp(const std::string& host, int port);

}  // namespace net
