#pragma once
// What the parts of the soak share: the gateway's address, the nodes the clients use, and the
// atomically updated figures the monitor reads once a minute.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "opcua/types.hpp"

namespace soak {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Gateway {
    std::string endpoint;  // opc.tcp://127.0.0.1:port
    uint16_t opcua_port = 0;
    uint16_t model_port = 0;
};

// The two plant programs' groups and the tags the clients subscribe to, read and write.
inline const std::string siso_group = "T1";
inline const std::string fractionator_group = "F1";
inline opcua::NodeId tag(const std::string& group, const std::string& name) {
    return opcua::NodeId(2, group + "." + name);
}

// Raises `target` to `value` when it is larger.
inline void raise_to(std::atomic<int64_t>& target, int64_t value) {
    int64_t seen = target.load(std::memory_order_relaxed);
    while (value > seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// Whether the fresh session of a lockout probe could connect and read; the text says why not.
struct ProbeResult {
    bool ok = false;
    std::string failure;
};
// Connects a new session, reads the SISO group's RunCount and disconnects.
ProbeResult probe_new_session(const Gateway& gateway);

}  // namespace soak
