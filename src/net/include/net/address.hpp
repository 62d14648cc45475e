#pragma once
// Socket addresses: the numeric IPv4 form the model port speaks, and the port a socket is bound to.
#include <netinet/in.h>

#include <string>

namespace net {

// host as four numbers ("127.0.0.1") and port; a port outside 0..65535 or another form of host
// throws std::system_error (invalid_argument) saying "port N" or "address HOST".
sockaddr_in ipv4_address(const std::string& host, int port);

// The port a socket (IPv4 or IPv6) is bound to; throws std::system_error ("getsockname").
int local_port(int socket);

}  // namespace net
