// A gateway killed and started again: clients that stay subscribed get their data back once the
// model returns, through node-opcua's client and through ours.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "net/address.hpp"
#include "net/listen.hpp"
#include "opcua/client.hpp"
#include "workbench.hpp"

namespace {

using namespace e2e;
using nlohmann::json;

int free_port() {
    net::Descriptor probe = net::listen_tcp("127.0.0.1", 0);
    return net::local_port(probe.get());
}

std::filesystem::path fresh_folder(const std::string& name) {
    auto folder = std::filesystem::path(SCRATCH_DIR) / (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    return folder;
}

// The next value line of the subscriber whose status is status; throws when none comes in 60 s.
json next_value_with(ChildProcess& subscriber, const std::string& status) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = subscriber.read_line(1s);
        if (!line || !line->starts_with('{')) {
            continue;
        }
        json value = json::parse(*line);
        if (value.contains("error")) {
            throw std::runtime_error("subscriber failed: " + *line);
        }
        if (value.value("status", "") == status) {
            return value;
        }
    }
    throw std::runtime_error("no " + status + " value: " + subscriber.stderr_text());
}

// kill -9 of the gateway while node-opcua is subscribed to T1.RunCount: the restarted gateway
// hosts T1 from its state folder at once, so the re-created item finds its node and reports
// BadWaitingForInitialData until SISO registers again, then Good values.
TEST(OpcgateRestart, SubscriberWaitsForTheModelInsteadOfLosingItsNode) {
    auto state = fresh_folder("opcgate-state");
    GatewayOptions options{.speed = "10",
                           .model_port = free_port(),
                           .opcua_port = free_port(),
                           .extra_arguments = {"--state-dir", state.string()}};
    auto gateway = std::make_unique<Gateway>(options);
    auto model = start_model("SISO", options.model_port, "T1");
    OpcClient(gateway->endpoint()).wait_for_group("T1");
    ChildProcess subscriber({"node", SUBSCRIBE_CLIENT_SCRIPT, "--reconnect", gateway->endpoint(),
                             "1000000", node_of("T1", "RunCount")},
                            {std::string("NODE_PATH=") + NODE_MODULES_DIR,
                             std::string("XDG_CONFIG_HOME=") + SCRATCH_DIR});
    next_value_with(subscriber, "Good");

    // The model stays away until the subscriber has seen the restarted gateway's first answer.
    model->signal(SIGSTOP);
    gateway->process().signal(SIGKILL);
    gateway->process().wait(10s);
    gateway = std::make_unique<Gateway>(options);
    json waiting = next_value_with(subscriber, "BadWaitingForInitialData");
    model->signal(SIGCONT);
    json back = next_value_with(subscriber, "Good");
    EXPECT_GT(back["value"].get<double>(), 0) << "the model started over";
    EXPECT_TRUE(std::filesystem::exists(state / "opcgate-groups.json"));
    std::filesystem::remove_all(state);
}

TEST(OpcgateRestart, UnreadableStateFileIsOneLineAndAFreshStart) {
    auto state = fresh_folder("opcgate-bad-state");
    std::filesystem::create_directories(state);
    std::ofstream(state / "opcgate-groups.json") << "{\"version\":1,\"groups\":[{\"group\":";
    Gateway gateway(GatewayOptions{.extra_arguments = {"--state-dir", state.string()}});
    std::string log = gateway.process().stderr_text();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("opcgate-groups.json is not readable"), std::string::npos) << log;

    auto model = start_model("SISO", gateway.model_port(), "T1");
    OpcClient client(gateway.endpoint());
    client.wait_for_group("T1");
    std::ifstream saved(state / "opcgate-groups.json");
    json groups = json::parse(saved)["groups"];
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]["group"], "T1");
    EXPECT_EQ(groups[0]["tags"][0]["tag"], "MV1");
    std::filesystem::remove_all(state);
}

// Data changes of one monitored item as our client delivers them.
class Changes {
  public:
    void add(const opcua::DataChange& change) {
        std::lock_guard lock(_mutex);
        _statuses.push_back(change.value.status);
        _arrived.notify_all();
    }
    void clear() {
        std::lock_guard lock(_mutex);
        _statuses.clear();
    }
    bool wait_for_good(std::chrono::seconds timeout) {
        std::unique_lock lock(_mutex);
        return _arrived.wait_for(lock, timeout, [&] {
            return std::any_of(_statuses.begin(), _statuses.end(),
                               [](opcua::StatusCode status) { return status.is_good(); });
        });
    }

  private:
    std::mutex _mutex;
    std::condition_variable _arrived;
    std::vector<opcua::StatusCode> _statuses;
};

// An item created before its node exists is kept: it starts delivering once a model brings the
// node, and again after the gateway restarted without its groups and the model came back.
TEST(OpcuaClientRetry, ItemOfAMissingNodeDeliversOnceTheNodeExists) {
    GatewayOptions options{.speed = "10", .model_port = free_port(), .opcua_port = free_port()};
    auto gateway = std::make_unique<Gateway>(options);
    opcua::Client client;
    std::mutex state_mutex;
    int reconnections = 0;
    client.set_state_callback([&](opcua::ConnectionState state) {
        std::lock_guard lock(state_mutex);
        reconnections += state == opcua::ConnectionState::Reconnecting ? 1 : 0;
    });
    client.connect(gateway->endpoint());
    auto namespaces = client.namespace_array();
    auto found = std::find(namespaces.begin(), namespaces.end(), "urn:workbench:opcgate");
    ASSERT_NE(found, namespaces.end());
    auto namespace_index = static_cast<std::uint16_t>(found - namespaces.begin());
    Changes changes;
    auto subscription =
        client.create_subscription({.publishing_interval_ms = 100},
                                   [&](const opcua::DataChange& change) { changes.add(change); });
    opcua::MonitoredItemSettings item;
    item.node_id = opcua::NodeId(namespace_index, std::string("T1.RunCount"));
    auto results = client.create_monitored_items(subscription, {item});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, opcua::status::BadNodeIdUnknown);

    auto model = start_model("SISO", options.model_port, "T1");
    EXPECT_TRUE(changes.wait_for_good(30s)) << "the item never came to life";

    model->signal(SIGKILL);
    gateway->process().signal(SIGKILL);
    gateway->process().wait(10s);
    model->wait(10s);
    gateway = std::make_unique<Gateway>(options);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (client.state() != opcua::ConnectionState::Connected || [&] {
        std::lock_guard lock(state_mutex);
        return reconnections == 0;
    }()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the client did not reconnect";
        std::this_thread::sleep_for(20ms);
    }
    changes.clear();
    model = start_model("SISO", options.model_port, "T1");
    EXPECT_TRUE(changes.wait_for_good(30s)) << "the item did not come back after the restart";
    client.disconnect();
}

}  // namespace
