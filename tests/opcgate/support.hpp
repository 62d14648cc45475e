#pragma once
// What the gateway's tests share.
#include "opcua/server.hpp"

namespace opcgate::test {

// An OPC UA server on a free port of 127.0.0.1.
inline opcua::ServerConfig on_free_port() {
    opcua::ServerConfig config;
    config.port = 0;
    return config;
}

}  // namespace opcgate::test
