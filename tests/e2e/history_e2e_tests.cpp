// HistoryRead on opcgate stepping SISO at speed 20: the history of a tag holds every value the
// plant published, in order, under the stamps a subscription saw; reads the gateway cannot serve
// answer their status.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "siso_gateway.hpp"

namespace e2e {
namespace {

// These node ids use namespace index 2 and string identifiers in the form group, dot, tag, the
// form the gateway's tags are read under in these tests.
const opcua::NodeId run_count(2, "T1.RunCount");
const opcua::NodeId cv1(2, "T1.CV1");

class SisoHistory : public SisoThroughGateway {
  protected:
    // Every test in this fixture runs SISO through the gateway at speed 20.
    void SetUp() override { start("20"); }

    // Waits until RunCount's history holds count values.
    void wait_for_values(std::size_t count) {
        // The wait polls the whole history every 50 ms, for at most 60 s.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            auto now = opcua::DateTime::now();
            // The range runs from tick 1 to one tick past now, so that it covers everything
            // recorded so far, including a value stamped at this very instant.
            auto values = client.history_read_raw(
                run_count, {.start = opcua::DateTime{1}, .end = opcua::DateTime{now.ticks + 1}});
            if (values.size() >= count)
                return;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << values.size() << " values";
            std::this_thread::sleep_for(50ms);
        }
    }
};

TEST_F(SisoHistory, HistoryHoldsEveryPublishedValueInOrder) {
    constexpr std::size_t steps = 40;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<opcua::DataChange> changes;
    std::size_t run_counts = 0;
    auto subscription =
        client.create_subscription({.publishing_interval_ms = 200, .lifetime_count = 600},
                                   [&](const opcua::DataChange& change) {
                                       std::lock_guard lock(mutex);
                                       changes.push_back(change);
                                       // The comparison adds 1 for a RunCount change and 0 for a
                                       // CV1 change, so the wait below counts steps rather than
                                       // all changes.
                                       run_counts += change.node_id == run_count;
                                       arrived.notify_all();
                                   });
    std::vector<opcua::MonitoredItemSettings> items;
    // With the timestamp in the trigger, a step that leaves CV1 unchanged is still reported. The
    // queue of 200 keeps every change that arrives between two 200 ms publishes.
    for (const auto& node : {run_count, cv1})
        items.push_back({.node_id = node,
                         .sampling_interval_ms = 0,
                         .queue_size = 200,
                         .trigger = opcua::DataChangeTrigger::StatusValueTimestamp});
    client.create_monitored_items(subscription, items);
    bool enough = false;
    {
        std::unique_lock lock(mutex);
        enough = arrived.wait_for(lock, 120s, [&] { return run_counts >= steps; });
    }
    // Deleting the subscription stops the callback, so the loops below can read changes without
    // the mutex.
    client.delete_subscription(subscription);
    ASSERT_TRUE(enough) << run_counts << " values came";

    for (const auto& node : {run_count, cv1}) {
        SCOPED_TRACE(node.to_string());
        std::vector<opcua::DataValue> seen;
        for (const auto& change : changes) {
            if (change.node_id == node)
                seen.push_back(change.value);
        }
        // At least two values are needed, because the first one seen is dropped below.
        ASSERT_GE(seen.size(), 2u);
        // From the second value the subscription saw (the first may be the value at
        // registration) up to the last one, the history holds exactly what it saw.
        std::vector<opcua::DataValue> expected(seen.begin() + 1, seen.end());
        // The end bound is one tick past the last stamp, so the last value seen is included.
        auto end = opcua::DateTime{expected.back().source_timestamp.ticks + 1};
        // Seven values per call force paging through continuation points: 40 values come back as
        // five calls of 7 and one of 5.
        auto history = client.history_read_raw(
            node, {.start = expected.front().source_timestamp, .end = end, .values_per_call = 7});
        ASSERT_EQ(history.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(history[i].value, expected[i].value) << "value " << i;
            EXPECT_EQ(history[i].source_timestamp, expected[i].source_timestamp) << "value " << i;
            EXPECT_EQ(history[i].status, expected[i].status) << "value " << i;
        }
        // RunCount goes up by exactly one per step, so this shows that no step is missing from the
        // history.
        if (node == run_count) {
            for (std::size_t i = 1; i < history.size(); ++i)
                EXPECT_EQ(*history[i].value.get_if<double>(),
                          *history[i - 1].value.get_if<double>() + 1);
        }
        // Reversed, the same values newest first.
        auto reversed = client.history_read_raw(
            node, {.start = expected.back().source_timestamp,
                   .end = opcua::DateTime{expected.front().source_timestamp.ticks - 1}});
        ASSERT_EQ(reversed.size(), expected.size());
        EXPECT_EQ(reversed.front().source_timestamp, expected.back().source_timestamp);
        EXPECT_EQ(reversed.back().source_timestamp, expected.front().source_timestamp);
    }
}

TEST_F(SisoHistory, ReadsTheGatewayCannotServeAnswerTheirStatus) {
    const auto now = opcua::DateTime::now();
    // DateTime ticks are 100 ns, so 36 × 10⁹ ticks are 3,600 s, one hour.
    const auto hour = 36'000'000'000LL;
    auto status_of = [&](const opcua::NodeId& node, const opcua::RawHistoryQuery& query) {
        return opcua::status_name(
            client.history_read_raw(std::vector<opcua::NodeId>{node}, query).at(0).status);
    };
    EXPECT_EQ(status_of(opcua::NodeId(2, "T1.Nothing"),
                        {.start = opcua::DateTime{now.ticks - hour}, .end = now}),
              "BadNodeIdUnknown");
    // T1 is the group's folder object, not a variable, so there is no history to read from it.
    EXPECT_EQ(
        status_of(opcua::NodeId(2, "T1"), {.start = opcua::DateTime{now.ticks - hour}, .end = now}),
        "BadHistoryOperationUnsupported");
    // An hour ago the gateway was not running yet, so this range holds no values; the range after
    // it asks for the same span in reverse.
    EXPECT_EQ(status_of(cv1, {.start = opcua::DateTime{now.ticks - 2 * hour},
                              .end = opcua::DateTime{now.ticks - hour}}),
              "GoodNoData");
    EXPECT_EQ(status_of(cv1, {.start = opcua::DateTime{now.ticks - hour},
                              .end = opcua::DateTime{now.ticks - 2 * hour}}),
              "GoodNoData");
    // The query gives neither a start nor an end time, only a maximum count.
    EXPECT_EQ(status_of(cv1, {.max_values = 10}), "BadHistoryOperationInvalid");

    // A continuation point released by its holder cannot be used again.
    opcua::ReadRawModifiedDetails details{.start_time = opcua::DateTime{now.ticks - hour},
                                          .end_time = opcua::DateTime{now.ticks + hour},
                                          .num_values_per_node = 1};
    // The request is built by hand so the test controls release_continuation_points, which
    // history_read_raw does not expose.
    auto request = [&](opcua::ByteString point, bool release) {
        opcua::HistoryReadRequest r;
        r.history_read_details = opcua::to_extension_object(details);
        r.release_continuation_points = release;
        r.nodes_to_read.push_back({run_count, {}, {}, std::move(point)});
        return client.service(r).results.at(0);
    };
    // Three values make sure that the first request, limited to one value, has more to give.
    wait_for_values(3);
    auto first = request({}, false);
    ASSERT_FALSE(first.continuation_point.data.empty());
    EXPECT_EQ(request(first.continuation_point, true).status_code, opcua::status::Good);
    EXPECT_EQ(opcua::status_name(request(first.continuation_point, false).status_code),
              "BadContinuationPointInvalid");
}

}  // namespace
}  // namespace e2e
