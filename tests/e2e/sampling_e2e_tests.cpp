// Subscriptions that sample on change, against opcgate stepping SISO at speed 20: RunCount
// arrives once per step, in order, each value with its step's own source time stamp, however
// late the publishing cycles come on a busy machine. Seen through node-opcua and through our
// own client.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "siso_gateway.hpp"

namespace e2e {
namespace {

using nlohmann::json;

// One received value: the number and its source time stamp (100 ns ticks; node-opcua's
// milliseconds and picoseconds are converted).
struct Received {
    double value = 0;
    int64_t stamp = 0;
    std::string status;
};

// Every step exactly once and in order: consecutive RunCounts, strictly increasing stamps.
void expect_contiguous(const std::vector<Received>& run_counts, std::size_t at_least) {
    ASSERT_GE(run_counts.size(), at_least);
    for (std::size_t i = 1; i < run_counts.size(); ++i) {
        EXPECT_EQ(run_counts[i].value, run_counts[i - 1].value + 1) << "value " << i;
        EXPECT_GT(run_counts[i].stamp, run_counts[i - 1].stamp) << "value " << i;
        EXPECT_EQ(run_counts[i].status, "Good") << "value " << i;
    }
}

// A constant tag with the trigger StatusValueTimestamp comes with every step: from its first
// value on, its stamps are the steps' stamps.
void expect_every_stamp(const std::vector<Received>& constant,
                        const std::vector<Received>& run_counts) {
    ASSERT_FALSE(constant.empty());
    auto start = std::find_if(run_counts.begin(), run_counts.end(),
                              [&](const Received& r) { return r.stamp == constant.front().stamp; });
    ASSERT_NE(start, run_counts.end()) << "the first stamp of the constant tag is no step's";
    auto common = std::min<std::size_t>(constant.size(), run_counts.end() - start);
    EXPECT_GE(common, run_counts.size() / 2);
    for (std::size_t i = 0; i < common; ++i) {
        EXPECT_EQ(constant[i].stamp, start[i].stamp) << "value " << i;
        EXPECT_EQ(constant[i].value, constant.front().value) << "value " << i;
    }
}

// opcgate at speed 20 with SISO as T1.
class SisoSampledOnChange : public SisoThroughGateway {
  protected:
    void SetUp() override { start("20"); }

    static constexpr std::size_t steps = 100;
};

TEST_F(SisoSampledOnChange, NodeClientReceivesEveryStepOnce) {
    ChildProcess node(
        {"node", SUBSCRIBE_CLIENT_SCRIPT, gateway->endpoint(), std::to_string(steps),
         "ns=2;s=T1.RunCount", "ns=2;s=T1.SP1@StatusValueTimestamp", "ns=2;s=T1.SP1@StatusValue"},
        {std::string("NODE_PATH=") + NODE_MODULES_DIR,
         std::string("XDG_CONFIG_HOME=") + SCRATCH_DIR});
    std::vector<std::vector<Received>> items(3);
    for (;;) {
        auto line = node.read_line(120s);
        ASSERT_TRUE(line) << "the node client stopped: " << node.stderr_text();
        if (!line->starts_with('{'))
            continue;
        auto message = json::parse(*line);
        ASSERT_FALSE(message.contains("error")) << *line << node.stderr_text();
        if (message.contains("revised")) {
            for (const auto& revised : message["revised"]) {
                EXPECT_EQ(revised["samplingInterval"], 0) << *line;
                EXPECT_EQ(revised["queueSize"], 200) << *line;
            }
        } else if (message.contains("item")) {
            auto ticks =
                message["ms"].get<int64_t>() * 10'000 + message["ps"].get<int64_t>() / 100'000;
            items.at(message["item"].get<std::size_t>())
                .push_back(
                    {message["value"].get<double>(), ticks, message["status"].get<std::string>()});
        } else if (message.value("done", false)) {
            break;
        }
    }
    expect_contiguous(items[0], steps);
    expect_every_stamp(items[1], items[0]);
    EXPECT_EQ(items[2].size(), 1u) << "an unchanged SP1 was reported again";
}

TEST_F(SisoSampledOnChange, OurClientReceivesEveryStepOnce) {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<uint32_t, Received>> changes;  // item handle, value
    std::size_t run_counts = 0;
    std::vector<uint32_t> handles;
    auto subscription = client.create_subscription(
        {.publishing_interval_ms = 1000, .lifetime_count = 600},
        [&](const opcua::DataChange& change) {
            const auto* value = change.value.value.get_if<double>();
            std::lock_guard lock(mutex);
            changes.push_back({change.item,
                               {value ? *value : -1, change.value.source_timestamp.ticks,
                                opcua::status_name(change.value.status)}});
            if (change.node_id == opcua::NodeId(2, "T1.RunCount"))
                ++run_counts;
            arrived.notify_all();
        });
    auto item = [](const std::string& tag, opcua::DataChangeTrigger trigger) {
        return opcua::MonitoredItemSettings{.node_id = opcua::NodeId(2, "T1." + tag),
                                            .sampling_interval_ms = 0,
                                            .queue_size = 200,
                                            .trigger = trigger};
    };
    auto results = client.create_monitored_items(
        subscription, {item("RunCount", opcua::DataChangeTrigger::StatusValue),
                       item("SP1", opcua::DataChangeTrigger::StatusValueTimestamp),
                       item("SP1", opcua::DataChangeTrigger::StatusValue)});
    for (const auto& result : results) {
        EXPECT_EQ(result.status, opcua::status::Good);
        EXPECT_EQ(result.revised_sampling_interval_ms, 0);
        EXPECT_EQ(result.revised_queue_size, 200u);
        handles.push_back(result.item);
    }
    bool enough = false;
    {
        std::unique_lock lock(mutex);
        enough = arrived.wait_for(lock, 120s, [&] { return run_counts >= steps; });
    }
    // No callback runs once it is gone: the rest reads the values without a lock.
    client.delete_subscription(subscription);
    ASSERT_TRUE(enough) << run_counts << " values came";
    std::vector<std::vector<Received>> items(handles.size());
    for (const auto& [handle, received] : changes)
        items.at(std::find(handles.begin(), handles.end(), handle) - handles.begin())
            .push_back(received);
    expect_contiguous(items[0], steps);
    expect_every_stamp(items[1], items[0]);
    EXPECT_EQ(items[2].size(), 1u) << "an unchanged SP1 was reported again";
}

}  // namespace
}  // namespace e2e
