// The run control of opcgate stepping SISO, driven through our client's method calls: frozen, the
// plant stands still with Good values; Step(n) advances it by exactly n steps; Run lets it go.
#include <gtest/gtest.h>

#include <thread>

#include "siso_gateway.hpp"

namespace e2e {
namespace {

const opcua::NodeId simulation(2, "Simulation");
const opcua::NodeId state(2, "Simulation.State");
const opcua::NodeId speed(2, "Simulation.Speed");
const opcua::NodeId run_count(2, "T1.RunCount");

// What the plant published: the server's own read time aside.
bool same_sample(const opcua::DataValue& a, const opcua::DataValue& b) {
    return a.value == b.value && a.status == b.status && a.source_timestamp == b.source_timestamp;
}

class SisoRunControl : public SisoThroughGateway {
  protected:
    void SetUp() override { start("0"); }

    void call(const char* method, std::vector<opcua::Variant> inputs = {}) {
        client.call(simulation, opcua::NodeId(2, std::string("Simulation.") + method),
                    std::move(inputs), 60s);
    }

    opcua::StatusCode refusal(const char* method, std::vector<opcua::Variant> inputs) {
        try {
            call(method, std::move(inputs));
        } catch (const opcua::MethodCallError& error) {
            return error.status();
        }
        return opcua::status::Good;
    }

    // The plant's RunCount once it has stopped moving (a step may be answered after Freeze).
    opcua::DataValue settled_run_count() {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        auto last = client.read_values({run_count}).at(0);
        for (;;) {
            std::this_thread::sleep_for(200ms);
            auto now = client.read_values({run_count}).at(0);
            if (same_sample(now, last) || std::chrono::steady_clock::now() > deadline)
                return now;
            last = now;
        }
    }
};

TEST_F(SisoRunControl, FreezeStepAndRunThroughMethodCalls) {
    call("Freeze");
    EXPECT_EQ(client.read_value(state), opcua::Variant(std::string("Frozen")));
    auto frozen = settled_run_count();
    EXPECT_EQ(frozen.status, opcua::status::Good);
    const double count = *frozen.value.get_if<double>();

    call("Step", {opcua::Variant(std::uint32_t(5))});
    opcua::DataValue stepped = client.read_values({run_count}).at(0);
    EXPECT_EQ(*stepped.value.get_if<double>(), count + 5);
    EXPECT_EQ(stepped.status, opcua::status::Good);
    EXPECT_EQ(client.read_value(state), opcua::Variant(std::string("Frozen")));
    EXPECT_TRUE(same_sample(settled_run_count(), stepped)) << "a frozen plant moved or went stale";
    // One second of sampling time a step, every step since the model joined.
    EXPECT_EQ(client.read_value(opcua::NodeId(2, "Simulation.ModelTime")),
              opcua::Variant(count + 5));

    // T1's own object steps T1 alone; its State follows.
    client.call(opcua::NodeId(2, "Simulation/T1"), opcua::NodeId(2, "Simulation/T1.Step"),
                {opcua::Variant(std::uint32_t(2))}, 60s);
    EXPECT_EQ(client.read_value(run_count), opcua::Variant(count + 7));
    EXPECT_EQ(client.read_value(opcua::NodeId(2, "Simulation/T1.State")),
              opcua::Variant(std::string("Frozen")));
    stepped = client.read_values({run_count}).at(0);

    // Refused requests leave it where it is.
    EXPECT_EQ(refusal("Step", {opcua::Variant(std::uint32_t(0))}), opcua::status::BadOutOfRange);
    EXPECT_EQ(refusal("Step", {opcua::Variant(std::uint32_t(10'000'001))}),
              opcua::status::BadOutOfRange);
    EXPECT_THROW(client.write_value(speed, opcua::Variant(-1.0)), opcua::StatusError);
    EXPECT_EQ(client.read_value(speed), opcua::Variant(0.0));
    EXPECT_TRUE(same_sample(client.read_values({run_count}).at(0), stepped));

    call("Run");
    EXPECT_EQ(client.read_value(state), opcua::Variant(std::string("Running")));
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (*client.read_value(run_count).get_if<double>() <= count + 7) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "Run did not resume the steps";
        std::this_thread::sleep_for(20ms);
    }
}

// An independent client freezes and runs the plant by the same methods.
TEST_F(SisoRunControl, NodeOpcuaClientFreezesAndRuns) {
    OpcClient node_client(gateway->endpoint());
    auto call = [&](const char* method) {
        return node_client
            .call({{"op", "call"},
                   {"object", "ns=2;s=Simulation"},
                   {"method", std::string("ns=2;s=Simulation.") + method}})
            .value("status", "");
    };
    EXPECT_EQ(call("Freeze"), "Good");
    EXPECT_EQ(client.read_value(state), opcua::Variant(std::string("Frozen")));
    EXPECT_EQ(call("Run"), "Good");
    EXPECT_EQ(client.read_value(state), opcua::Variant(std::string("Running")));
}

}  // namespace
}  // namespace e2e
