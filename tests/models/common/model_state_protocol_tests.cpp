// A real plant program saving and restoring its state for the gateway: the test is the gateway,
// on a loopback port of its own, and speaks the model protocol to the fractionator program.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "SISO/siso.hpp"
#include "child_process.hpp"
#include "ctlkit/gate_protocol.hpp"
#include "net/address.hpp"
#include "net/listen.hpp"
#include "net/send.hpp"

namespace {

namespace gate = ctlkit::gate;
using nlohmann::json;

// Waits generously: the machine may be loaded, and nothing here is a timing proof.
constexpr int wait_ms = 30000;

class HandGateway {
  public:
    HandGateway() : _listener(net::listen_tcp("127.0.0.1", 0)) {}
    int port() const { return net::local_port(_listener.get()); }

    void accept_model() {
        pollfd waiting{_listener.get(), POLLIN, 0};
        if (::poll(&waiting, 1, wait_ms) != 1) {
            throw std::runtime_error("the model did not connect");
        }
        _model = net::accept(_listener.get(), net::Mode::blocking);
    }

    void send(const gate::Message& message) {
        if (!net::send_all(_model.get(), gate::encode(message), net::WhenFull::wait)) {
            throw std::runtime_error("the model closed the connection");
        }
    }

    template <class Expected>
    Expected next_of() {
        const gate::Message message = gate::decode(next_line());
        if (!std::holds_alternative<Expected>(message)) {
            throw std::runtime_error("unexpected message: " + gate::encode(message));
        }
        return std::get<Expected>(message);
    }

  private:
    std::string next_line() {
        for (;;) {
            if (auto line = _input.next_line()) {
                return *line;
            }
            pollfd waiting{_model.get(), POLLIN, 0};
            char bytes[65536];
            const ssize_t n = ::poll(&waiting, 1, wait_ms) == 1
                                  ? ::recv(_model.get(), bytes, sizeof bytes, 0)
                                  : -1;
            if (n <= 0) {
                throw std::runtime_error("no message from the model");
            }
            _input.append(bytes, static_cast<std::size_t>(n));
        }
    }

    net::Descriptor _listener;
    net::Descriptor _model;
    gate::LineBuffer _input;
};

using Bits = std::vector<std::uint64_t>;

Bits bits_of(const std::vector<double>& values) {
    Bits bits;
    for (double value : values) {
        bits.push_back(std::bit_cast<std::uint64_t>(value));
    }
    return bits;
}

// Steps the model to `until` with the writes due at each step; the published values of each.
std::vector<Bits> step_to(HandGateway& gateway, std::int64_t& count, std::int64_t until,
                          const std::map<std::int64_t, gate::Step>& writes) {
    std::vector<Bits> published;
    while (count < until) {
        const auto due = writes.find(count + 1);
        gateway.send(due == writes.end() ? gate::Step{} : due->second);
        const auto data = gateway.next_of<gate::Data>();
        EXPECT_EQ(data.count, count + 1);
        count = data.count;
        published.push_back(bits_of(data.values));
    }
    return published;
}

TEST(ModelStateProtocol, FractionatorRestoredByTheGatewayRepeatsItsSteps) {
    HandGateway gateway;
    e2e::ChildProcess model(
        {FRACTIONATOR_PATH, "--port", std::to_string(gateway.port()), "--group", "F1"});
    gateway.accept_model();
    const auto registration = gateway.next_of<gate::Register>();
    EXPECT_EQ(gate::version_of(registration), gate::state_protocol_version);
    gateway.send(gate::Registered{"F1"});

    const std::map<std::int64_t, gate::Step> writes{
        {40, gate::Step{{{"MV1", 18.0}}}},
        {390, gate::Step{{{"MV3", 30.0}, {"OPEN_MV2", 25.0}}}},
        {600, gate::Step{{{"SET_DV_RANDOM", 0.0}}}},
        {700, gate::Step{{{"DV2", 12.5}}}},
    };
    std::int64_t count = 0;
    const Bits at_save = step_to(gateway, count, 400, writes).back();
    gateway.send(gate::SaveState{});
    const auto saved = gateway.next_of<gate::SavedState>();
    EXPECT_EQ(saved.count, 400);
    EXPECT_EQ(saved.state.at("program"), "fractionator");
    const std::vector<Bits> first = step_to(gateway, count, 1000, writes);

    // Refused states answer why and leave the model where it was.
    gateway.send(gate::SaveState{});
    const json at_end = gateway.next_of<gate::SavedState>().state;
    json cut = saved.state;
    cut["parts"].erase("plant_open");
    for (const json& refused : {siso::SISOSim().snapshot(), cut}) {
        gateway.send(gate::LoadState{refused});
        const auto failed = gateway.next_of<gate::StateFailed>();
        EXPECT_NE(failed.message.find(refused == cut ? "has no part plant_open"
                                                     : "one of SISO, not of fractionator"),
                  std::string::npos)
            << failed.message;
    }
    gateway.send(gate::SaveState{});
    EXPECT_EQ(gateway.next_of<gate::SavedState>().state, at_end) << "a refused state changed it";

    gateway.send(gate::LoadState{saved.state});
    const auto loaded = gateway.next_of<gate::LoadedState>();
    EXPECT_EQ(loaded.count, 400);
    EXPECT_EQ(bits_of(loaded.values), at_save);
    count = loaded.count;
    const std::vector<Bits> second = step_to(gateway, count, 1000, writes);
    ASSERT_EQ(second.size(), first.size());
    for (std::size_t k = 0; k < first.size(); ++k) {
        ASSERT_EQ(second[k], first[k]) << "values differ after step " << 401 + k;
    }
    EXPECT_NE(model.stderr_text().find("group F1: refused a state: the state is one of SISO"),
              std::string::npos)
        << model.stderr_text();
}

}  // namespace
