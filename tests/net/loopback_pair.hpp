#pragma once
// Both ends of one loopback TCP connection, made with the library's own calls.
#include "net/address.hpp"
#include "net/connect.hpp"
#include "net/descriptor.hpp"
#include "net/listen.hpp"

namespace net_test {

struct LoopbackPair {
    net::Descriptor client;
    net::Descriptor server;
};

inline LoopbackPair loopback_pair(net::Mode server_mode = net::Mode::blocking) {
    net::Descriptor listener = net::listen_tcp("127.0.0.1", 0);
    LoopbackPair pair;
    pair.client = net::connect_tcp("127.0.0.1", net::local_port(listener.get()));
    // The listener is non-blocking: the connection is queued once connect has returned.
    pair.server = net::accept(listener.get(), server_mode);
    return pair;
}

}  // namespace net_test
