// What opcgate's model port does with connections that are not well-behaved models: silent ones,
// more than it has descriptors for, and registrations whose pace it cannot keep.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ctlkit/gate_protocol.hpp"
#include "net/connect.hpp"
#include "net/send.hpp"
#include "workbench.hpp"

namespace {

using namespace e2e;
namespace gate = ctlkit::gate;

// True when the gateway closed the socket (or reset it) within 20 s.
bool closed_by_gateway(int socket) {
    pollfd waiting{socket, POLLIN, 0};
    if (::poll(&waiting, 1, 20000) != 1) {
        return false;
    }
    char byte;
    return ::recv(socket, &byte, 1, 0) <= 0;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

std::vector<net::Descriptor> silent_connections(int port, int count) {
    std::vector<net::Descriptor> sockets;
    for (int i = 0; i < count; ++i) {
        sockets.push_back(net::connect_tcp("127.0.0.1", port));
    }
    return sockets;
}

// Four silent connections take every place; the two after them are closed at once, the four when
// their time to register is up, and a real model gets its group served all the same.
TEST(OpcgateModelPort, SilentConnectionsAreLimitedAndClosedAfterTheirDeadline) {
    Gateway gateway(
        GatewayOptions{.extra_arguments = {"--max-unregistered", "4", "--register-timeout", "1"}});
    auto silent = silent_connections(gateway.model_port(), 6);
    for (std::size_t i = 0; i < silent.size(); ++i) {
        EXPECT_TRUE(closed_by_gateway(silent[i].get())) << "silent connection " << i;
    }
    std::string log = gateway.process().stderr_text();
    EXPECT_EQ(count_of(log, "at once: 4 connections are waiting to register"), 2u) << log;
    EXPECT_EQ(count_of(log, "(no \"register\" within 1000 ms)"), 4u) << log;

    auto model = start_model("SISO", gateway.model_port(), "T1");
    OpcClient client(gateway.endpoint());
    client.wait_for_group("T1");
    wait_steps(client, 3);
}

// Out of descriptors, the port says so once, rests instead of spinning on the failing accept, and
// serves models and OPC UA clients again once descriptors are free.
TEST(OpcgateModelPort, AcceptWithoutDescriptorsBacksOffAndRecovers) {
    Gateway gateway(
        GatewayOptions{.extra_arguments = {"--max-unregistered", "1000", "--register-timeout", "2"},
                       .wrapper = {"prlimit", "--nofile=40:40", "--"}});
    auto silent = silent_connections(gateway.model_port(), 60);
    ASSERT_TRUE(wait_for_log(gateway.process(), "cannot accept model connections"))
        << gateway.process().stderr_text();
    auto cpu_before = gateway.process().cpu_time();
    std::this_thread::sleep_for(2s);
    auto cpu_used = gateway.process().cpu_time() - cpu_before;
    // A loop polling the failing listener would use most of a core over these two seconds.
    EXPECT_LT(cpu_used, 400ms) << "the model port spins while accept fails";
    silent.clear();

    auto model = start_model("SISO", gateway.model_port(), "T1");
    OpcClient client(gateway.endpoint());
    client.wait_for_group("T1", 30s);
    wait_steps(client, 3);
    std::string log = gateway.process().stderr_text();
    EXPECT_NE(log.find("accepting model connections again"), std::string::npos) << log;
    EXPECT_LE(count_of(log, "cannot accept model connections"), 5u) << "once per outage: " << log;
}

// The gateway keeps the pace of a model only while two steps are at most one day apart; beyond,
// the model is refused with the group and the numbers, and opcgate refuses a speed so slow that
// a one-second model would be beyond it.
TEST(OpcgateModelPort, StepPeriodsBeyondADayAreRefused) {
    struct Case {
        std::string speed;
        double sampling_time;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"1", 1e12, true},  {"1", 86400.5, true},  {"1", 86400, false},  {"1", 0.5, false},
        {"0", 1e12, false}, {"2e-05", 1.0, false}, {"2e-05", 2.0, true}, {"1e300", 1e12, false},
    };
    for (const auto& [speed, sampling_time, refused] : cases) {
        SCOPED_TRACE("speed " + speed + ", sampling time " + std::to_string(sampling_time));
        Gateway gateway(GatewayOptions{.speed = speed});
        net::Descriptor socket = net::connect_tcp("127.0.0.1", gateway.model_port());
        net::send_all(socket.get(),
                      gate::encode(gate::Register{
                          "P1", sampling_time, {"A"}, {0}, std::vector<std::string>{}}),
                      net::WhenFull::wait);
        gate::LineBuffer input;
        gate::Message answer = gate::decode(next_line(socket.get(), input));
        if (!refused) {
            EXPECT_TRUE(std::holds_alternative<gate::Registered>(answer));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<gate::Refused>(answer));
        const std::string& message = std::get<gate::Refused>(answer).message;
        EXPECT_NE(message.find("group P1"), std::string::npos) << message;
        EXPECT_NE(message.find("at most 86400 s apart"), std::string::npos) << message;
        EXPECT_TRUE(closed_by_gateway(socket.get()));
    }

    ChildProcess too_slow(
        {program_path("opcgate"), "--opcua-port", "0", "--model-port", "0", "--speed", "1e-12"});
    EXPECT_EQ(too_slow.wait(10s), 2);
    std::string log = too_slow.stderr_text();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("--speed 1e-12 is too slow"), std::string::npos) << log;
}

}  // namespace
