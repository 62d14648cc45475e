// What a client may write through opcgate: only the inputs a model declares, only finite numbers.
// Observed through node-opcua's client, against SISO and against models that speak the protocol
// by hand in either version.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ctlkit/gate_protocol.hpp"
#include "net/address.hpp"
#include "net/connect.hpp"
#include "net/listen.hpp"
#include "net/send.hpp"
#include "siso_inputs.hpp"
#include "workbench.hpp"

namespace {

using namespace e2e;
using nlohmann::json;
namespace gate = ctlkit::gate;

// AccessLevel bits: CurrentRead, CurrentWrite, HistoryRead (every model variable keeps history).
constexpr int read_only = 1 | 4;
constexpr int read_write = 3 | 4;

bool is_siso_input(const std::string& tag) {
    const auto& inputs = plant_test_support::siso_inputs;
    return std::find(inputs.begin(), inputs.end(), tag) != inputs.end();
}

void expect_access(OpcClient& client, const std::string& node, int level) {
    json attributes = client.attributes(node);
    EXPECT_EQ(attributes["accessLevel"].get<int>(), level) << node;
    EXPECT_EQ(attributes["userAccessLevel"].get<int>(), level) << node;
}

TEST(OpcgateWrites, SisoInputsAreWritableAndWhatItComputesIsReadOnly) {
    Gateway gateway("0");
    auto model = start_model("SISO", gateway.model_port(), "T1");
    OpcClient client(gateway.endpoint());
    client.wait_for_group("T1");
    json refs = client.browse("ns=2;s=T1");
    ASSERT_EQ(refs.size(), 30u) << refs.dump();
    for (const auto& ref : refs) {
        expect_access(client, ref["node"],
                      is_siso_input(ref["browseName"]) ? read_write : read_only);
    }
}

// Each case on its own tag, so that a value that got through would show in that tag.
TEST(OpcgateWrites, NonFiniteValuesAndComputedTagsAreRefusedAndNothingReachesTheModel) {
    Gateway gateway("0");
    auto model = start_model("SISO", gateway.model_port(), "T1");
    OpcClient client(gateway.endpoint());
    client.wait_for_group("T1");
    wait_steps(client, 3);

    struct Case {
        const char* tag;
        json value;
        const char* type;
        const char* status;
    };
    const Case cases[] = {
        {"SP1", "NaN", "Double", "BadOutOfRange"},
        {"PID_KP", "Infinity", "Double", "BadOutOfRange"},
        {"MV1", "-Infinity", "Double", "BadOutOfRange"},
        {"OPEN_MV1", "NaN", "Float", "BadOutOfRange"},
        {"PID_TI", "Infinity", "Float", "BadOutOfRange"},
        {"CV1", 32.5, "Double", "BadNotWritable"},
        {"RunCount", 0, "Double", "BadNotWritable"},
        {"PID_CV1std_10min", 1, "Double", "BadNotWritable"},
        {"PID_CV1", "NaN", "Double", "BadNotWritable"},
    };
    std::vector<std::string> tags;
    for (const Case& c : cases) {
        tags.push_back(c.tag);
    }
    const json before = client.read(nodes_of("T1", tags));
    for (const Case& c : cases) {
        EXPECT_EQ(client.write(node_of("T1", c.tag), c.value, c.type), c.status)
            << c.tag << " = " << c.value.dump() << " (" << c.type << ")";
    }
    ASSERT_EQ(client.write(node_of("T1", "BK1"), 7.5), "Good");
    client.wait_for(node_of("T1", "BK1"), [](const json& v) { return v["value"] == 7.5; });
    wait_steps(client, 20);

    const json after = client.read(nodes_of("T1", tags));
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const std::string& tag = tags[i];
        ASSERT_TRUE(after[i]["value"].is_number()) << tag << ": " << after[i].dump();
        EXPECT_TRUE(std::isfinite(after[i]["value"].get<double>())) << tag;
        if (is_siso_input(tag)) {
            EXPECT_EQ(after[i]["value"], before[i]["value"]) << tag << " was changed";
        }
    }
    EXPECT_GT(after[6]["value"].get<double>(), 20) << "RunCount was reset";
    EXPECT_EQ(model->stderr_text().find("refused"), std::string::npos)
        << "a refused write reached the model: " << model->stderr_text();
}

// A model that speaks the protocol by hand: registers its tags, then answers every step with the
// same values and a growing count, keeping the writes it receives and the versions it is sent.
class HandModel {
  public:
    HandModel(int port, gate::Register registration)
        : _socket(net::connect_tcp("127.0.0.1", port)),
          _version(gate::version_of(registration)),
          _values(registration.values) {
        net::send_all(_socket.get(), gate::encode(registration, _version), net::WhenFull::wait);
        _thread = std::thread([this] { serve(); });
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!_registered && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        if (!_registered) {
            throw std::runtime_error("the gateway did not accept the registration");
        }
    }

    ~HandModel() {
        ::shutdown(_socket.get(), SHUT_RDWR);
        _thread.join();
    }

    std::vector<std::pair<std::string, double>> writes() const {
        std::lock_guard lock(_mutex);
        return _writes;
    }

    // Every line the gateway sent carried the version of the registration.
    bool answered_in_its_version() const { return !_other_version; }

    // Waits until a write of tag has arrived with a step.
    std::vector<std::pair<std::string, double>> wait_for_write(const std::string& tag) const {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            auto received = writes();
            bool found = std::any_of(received.begin(), received.end(),
                                     [&](const auto& write) { return write.first == tag; });
            if (found || std::chrono::steady_clock::now() > deadline) {
                return received;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

  private:
    void serve() {
        gate::LineBuffer input;
        char bytes[65536];
        std::int64_t count = 0;
        for (;;) {
            ssize_t n = ::recv(_socket.get(), bytes, sizeof bytes, 0);
            if (n <= 0) {
                return;
            }
            input.append(bytes, static_cast<std::size_t>(n));
            while (auto line = input.next_line()) {
                if (json::parse(*line)["v"] != _version) {
                    _other_version = true;
                }
                gate::Message message = gate::decode(*line);
                if (std::holds_alternative<gate::Registered>(message)) {
                    _registered = true;
                } else if (const auto* step = std::get_if<gate::Step>(&message)) {
                    {
                        std::lock_guard lock(_mutex);
                        _writes.insert(_writes.end(), step->writes.begin(), step->writes.end());
                    }
                    net::send_all(_socket.get(),
                                  gate::encode(gate::Data{++count, _values}, _version),
                                  net::WhenFull::wait);
                }
            }
        }
    }

    net::Descriptor _socket;
    int _version;
    std::vector<double> _values;
    std::atomic<bool> _registered = false;
    std::atomic<bool> _other_version = false;
    mutable std::mutex _mutex;
    std::vector<std::pair<std::string, double>> _writes;
    std::thread _thread;
};

// Of version 2 when it names writable tags (a model from before states), else of version 1.
gate::Register hand_registration(std::optional<std::vector<std::string>> writable) {
    return gate::Register{"H1", 1.0, {"IN", "OUT", "RunCount"}, {1, 2, 0}, std::move(writable), 2};
}

using Writes = std::vector<std::pair<std::string, double>>;

// A model of version 2 names its inputs, one of version 1 leaves everything writable; a model
// that registers again with another declaration gives each tag its new access level.
TEST(OpcgateWrites, AccessFollowsEachRegistrationInEitherVersion) {
    Gateway gateway("20");
    OpcClient client(gateway.endpoint());
    const std::string in = node_of("H1", "IN");
    const std::string out = node_of("H1", "OUT");
    {
        HandModel model(gateway.model_port(), hand_registration(std::vector<std::string>{"IN"}));
        expect_access(client, in, read_write);
        expect_access(client, out, read_only);
        EXPECT_EQ(client.write(out, 5), "BadNotWritable");
        EXPECT_EQ(client.write(in, "NaN"), "BadOutOfRange");
        EXPECT_EQ(client.write(in, 7), "Good");
        EXPECT_EQ(model.wait_for_write("IN"), (Writes{{"IN", 7}}));
        EXPECT_TRUE(model.answered_in_its_version());
    }
    {
        HandModel model(gateway.model_port(), hand_registration(std::vector<std::string>{"OUT"}));
        expect_access(client, in, read_only);
        expect_access(client, out, read_write);
        EXPECT_EQ(client.write(in, 8), "BadNotWritable");
        EXPECT_EQ(client.write(out, 6), "Good");
        EXPECT_EQ(model.wait_for_write("OUT"), (Writes{{"OUT", 6}}));
    }
    {
        HandModel model(gateway.model_port(), hand_registration(std::nullopt));
        for (const char* tag : {"IN", "OUT", "RunCount"}) {
            expect_access(client, node_of("H1", tag), read_write);
        }
        EXPECT_EQ(client.write(out, "Infinity"), "BadOutOfRange");
        EXPECT_EQ(client.write(node_of("H1", "RunCount"), 9), "Good");
        EXPECT_EQ(model.wait_for_write("RunCount"), (Writes{{"RunCount", 9}}));
        EXPECT_TRUE(model.answered_in_its_version()) << "a version 1 model is answered in 1";
    }
    const std::string log = gateway.process().stderr_text();
    EXPECT_NE(log.find("1 writable, protocol version 2"), std::string::npos) << log;
    EXPECT_NE(log.find("all writable, protocol version 1"), std::string::npos) << log;
}

// A gateway speaking the protocol by hand sends SISO what opcgate itself never passes on: the
// model keeps its values, takes the sound write beside them, and names each refused tag once.
TEST(OpcgateWrites, ModelRefusesWritesThatWouldPoisonIt) {
    net::Descriptor listener = net::listen_tcp("127.0.0.1", 0);
    auto model = start_model("SISO", net::local_port(listener.get()), "T1");
    pollfd waiting{listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 20000), 1) << "SISO did not connect: " << model->stderr_text();
    net::Descriptor socket = net::accept(listener.get(), net::Mode::nonblocking);
    ASSERT_TRUE(socket);
    gate::LineBuffer input;

    auto registration = std::get<gate::Register>(gate::decode(next_line(socket.get(), input)));
    ASSERT_EQ(gate::version_of(registration), gate::protocol_version);
    EXPECT_EQ(*registration.writable, plant_test_support::siso_inputs);
    net::send_all(socket.get(), gate::encode(gate::Registered{"T1"}), net::WhenFull::wait);
    const double inf = std::numeric_limits<double>::infinity();
    net::send_all(socket.get(),
                  gate::encode(gate::Step{{{"SP1", std::numeric_limits<double>::quiet_NaN()},
                                           {"PID_KP", inf},
                                           {"CV1", 5.0},
                                           {"MV1", 30.0}}}),
                  net::WhenFull::wait);
    auto data = std::get<gate::Data>(gate::decode(next_line(socket.get(), input)));
    auto value_of = [&](const std::string& tag) {
        auto at = std::find(registration.tags.begin(), registration.tags.end(), tag);
        return data.values.at(static_cast<std::size_t>(at - registration.tags.begin()));
    };
    EXPECT_EQ(value_of("SP1"), 31);
    EXPECT_EQ(value_of("PID_KP"), 0.2);
    EXPECT_EQ(value_of("CV1"), 31) << "MV1 reaches CV1 only after its dead time";
    EXPECT_EQ(value_of("MV1"), 30);
    for (double value : data.values) {
        EXPECT_TRUE(std::isfinite(value));
    }

    const std::vector<std::string> lines = {
        "group T1: refused write of nan to SP1: not a finite number",
        "group T1: refused write of inf to PID_KP: not a finite number",
        "group T1: refused write of 5 to CV1: the model computes this tag"};
    std::string log;
    for (int i = 0; i < 200 && log.find(lines.back()) == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        log = model->stderr_text();
    }
    for (const auto& line : lines) {
        EXPECT_NE(log.find(line + "\n"), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("MV1"), std::string::npos) << log;
}

}  // namespace
