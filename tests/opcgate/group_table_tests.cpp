// The group table on a running OPC UA server, read and written by our client as an operator
// station would. The table reads the test's clock, so every source time stamp is known exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "group_table.hpp"
#include "opcua/client.hpp"
#include "opcua/server.hpp"
#include "support.hpp"

namespace {

using opcgate::GroupTable;
using Writes = std::vector<std::pair<std::string, double>>;

opcua::DateTime at_second(int second) {
    // 2026-01-01 00:00:00 UTC plus the given seconds.
    return opcua::DateTime::from_unix_nanoseconds((1767225600LL + second) * 1'000'000'000LL);
}

class OpcgateGroupTable : public ::testing::Test {
  protected:
    OpcgateGroupTable() {
        server.start();
        client.connect(server.endpoint_url());
    }
    ~OpcgateGroupTable() override { client.disconnect(); }

    opcua::NodeId node(const std::string& group, const std::string& tag) {
        return opcua::NodeId(server.add_namespace(GroupTable::namespace_uri), group + "." + tag);
    }

    std::vector<opcua::DataValue> read(const std::string& group,
                                       const std::vector<std::string>& tags) {
        std::vector<opcua::NodeId> nodes;
        for (const auto& tag : tags) {
            nodes.push_back(node(group, tag));
        }
        return client.read_values(nodes);
    }

    double value_of(const std::string& group, const std::string& tag) {
        auto read_back = read(group, {tag});
        const double* value = read_back[0].value.get_if<double>();
        if (value == nullptr) {
            throw std::runtime_error(group + "." + tag + " holds no Double");
        }
        return *value;
    }

    std::string write(const std::string& group, const std::string& tag, double value) {
        opcua::WriteValue write;
        write.node_id = node(group, tag);
        write.value.value = value;
        return opcua::status_name(client.write({write})[0]);
    }

    // Every tag of group holds values (in order), with one status and one source time stamp.
    void expect_group(const std::string& group, const std::vector<std::string>& tags,
                      const std::vector<double>& values, opcua::StatusCode status,
                      opcua::DateTime stamp) {
        auto read_back = read(group, tags);
        for (std::size_t i = 0; i < tags.size(); ++i) {
            SCOPED_TRACE(group + "." + tags[i]);
            const double* value = read_back[i].value.get_if<double>();
            ASSERT_NE(value, nullptr);
            EXPECT_TRUE(*value == values[i] || (std::isnan(*value) && std::isnan(values[i])))
                << *value << " instead of " << values[i];
            EXPECT_EQ(opcua::status_name(read_back[i].status), opcua::status_name(status));
            EXPECT_EQ(read_back[i].source_timestamp.ticks, stamp.ticks);
        }
    }

    opcua::DateTime now = at_second(0);
    opcua::Server server{opcgate::test::on_free_port()};
    GroupTable groups{server, nullptr, [this] { return now; }};
    opcua::Client client;
};

// A step is published under one time stamp, the model's departure keeps values and stamp but
// makes them uncertain, and a model that comes back with exactly those values brings no new
// data, so the stamp stays.
TEST_F(OpcgateGroupTable, TimeStampsFollowNewDataOnly) {
    const std::vector<std::string> tags = {"MV1", "CV1"};
    using opcua::status::Good;
    using opcua::status::UncertainLastUsableValue;

    now = at_second(1);
    groups.attach("T1", tags, {29, 31}, {"MV1"});
    expect_group("T1", tags, {29, 31}, Good, at_second(1));

    now = at_second(2);
    groups.publish("T1", {30, 32});
    expect_group("T1", tags, {30, 32}, Good, at_second(2));

    now = at_second(3);
    groups.detach("T1");
    expect_group("T1", tags, {30, 32}, UncertainLastUsableValue, at_second(2));

    now = at_second(4);
    groups.attach("T1", tags, {30, 32}, {"MV1"});
    expect_group("T1", tags, {30, 32}, Good, at_second(2));

    // Compared bit for bit: a NaN the model still holds is no new data either.
    now = at_second(5);
    groups.publish("T1", {30, NAN});
    groups.detach("T1");
    now = at_second(6);
    groups.attach("T1", tags, {30, NAN}, {"MV1"});
    expect_group("T1", tags, {30, NAN}, Good, at_second(5));
}

// A client write shows at once and stays through every answer of the model until the model has
// taken it with a step; the model gets the latest value once.
TEST_F(OpcgateGroupTable, PendingWritesOutliveTheModelsOlderAnswers) {
    groups.attach("T1", {"MV1", "SP1", "CV1"}, {29, 31, 31}, {"MV1", "SP1"});
    ASSERT_EQ(write("T1", "MV1", 1), "Good");
    ASSERT_EQ(write("T1", "MV1", 30), "Good");
    EXPECT_EQ(value_of("T1", "MV1"), 30);

    groups.publish("T1", {29, 31, 31.5});  // the answer to a step that began before the write
    EXPECT_EQ(value_of("T1", "MV1"), 30) << "the model's older value undid the write";
    EXPECT_EQ(value_of("T1", "CV1"), 31.5);

    groups.detach("T1");
    groups.attach("T1", {"MV1", "SP1", "CV1"}, {29, 31, 31.5}, {"MV1", "SP1"});
    EXPECT_EQ(value_of("T1", "MV1"), 30) << "a returning model's data map undid the write";

    EXPECT_EQ(groups.take_writes("T1"), (Writes{{"MV1", 30}}));
    EXPECT_EQ(groups.take_writes("T1"), Writes{}) << "a write is handed over once";
    groups.publish("T1", {28, 31, 31.6});
    EXPECT_EQ(value_of("T1", "MV1"), 28) << "once taken, the model's value rules";
}

// Writes go to the tags the serving model declares: a pending write to a tag that a new
// registration makes read-only is dropped, and one to a tag the serving model lacks waits for a
// model that has it.
TEST_F(OpcgateGroupTable, WritesFollowTheServingModelsDeclaration) {
    groups.attach("T1", {"MV1", "SP1"}, {29, 31}, {"MV1", "SP1"});
    ASSERT_EQ(write("T1", "SP1", 35), "Good");
    groups.attach("T1", {"MV1", "SP1"}, {29, 31}, {"MV1"});
    EXPECT_EQ(value_of("T1", "SP1"), 31) << "the dropped write still shows";
    EXPECT_EQ(groups.take_writes("T1"), Writes{});
    EXPECT_EQ(write("T1", "SP1", 36), "BadNotWritable");

    groups.attach("T1", {"MV1"}, {29}, {"MV1"});
    EXPECT_EQ(write("T1", "SP1", 37), "BadNotWritable")
        << "a tag the registration does not list keeps its access";
    groups.attach("T1", {"MV1", "SP1"}, {29, 31}, {"MV1", "SP1"});
    groups.attach("T1", {"MV1"}, {29}, {"MV1"});
    ASSERT_EQ(write("T1", "SP1", 38), "Good");
    EXPECT_EQ(groups.take_writes("T1"), Writes{}) << "the serving model has no SP1";
    groups.attach("T1", {"SP1", "MV1"}, {31, 29}, {"MV1", "SP1"});
    EXPECT_EQ(value_of("T1", "SP1"), 38);
    EXPECT_EQ(groups.take_writes("T1"), (Writes{{"SP1", 38}}));
}

// Node ids are "group.tag": a group named like another group's tag, or a tag that would take a
// group's name, is refused, and what was hosted serves on.
TEST_F(OpcgateGroupTable, CollidingNamesAreRefusedAndTheGroupsServeOn) {
    groups.attach("T1", {"MV1"}, {29}, {"MV1"});
    groups.attach("T1.MV2", {"A"}, {1}, {"A"});
    groups.attach("T3.X", {"A"}, {1}, {"A"});
    struct Case {
        std::string group;
        std::vector<std::string> tags;
    };
    const Case cases[] = {
        {"T1.MV1", {"A"}},
        {"T1", {"MV1", "MV2"}},
        {"T3", {"X"}},
    };
    for (const auto& [group, tags] : cases) {
        SCOPED_TRACE(group + " with " + tags.back());
        EXPECT_THROW(groups.attach(group, tags, std::vector<double>(tags.size(), 5.0), tags),
                     std::invalid_argument);
    }

    now = at_second(7);
    groups.attach("T1", {"MV1"}, {30}, {"MV1"});
    ASSERT_EQ(write("T1", "MV1", 31), "Good");
    EXPECT_EQ(groups.take_writes("T1"), (Writes{{"MV1", 31}}));
    groups.publish("T1", {32});
    expect_group("T1", {"MV1"}, {32}, opcua::status::Good, at_second(7));
    groups.publish("T1.MV2", {2});
    expect_group("T1.MV2", {"A"}, {2}, opcua::status::Good, at_second(7));
    groups.attach("T3", {"Y"}, {3}, {});
    expect_group("T3", {"Y"}, {3}, opcua::status::Good, at_second(7));
}

}  // namespace

// Every served variable keeps the last hour of model time: a group stepping every 600 model
// seconds keeps six values of each tag, in order, with their steps' stamps and statuses.
TEST_F(OpcgateGroupTable, EveryServedVariableKeepsAnHourOfItsValues) {
    const std::vector<std::string> tags = {"MV1", "CV1"};
    now = at_second(1);
    groups.attach("T1", tags, {0, 100}, {"MV1"}, 600);
    for (int step = 2; step <= 9; ++step) {
        now = at_second(step);
        groups.publish("T1", {double(step), 100.0 + step});
    }
    now = at_second(10);
    groups.detach("T1");

    auto historizing = client.read_attribute(node("T1", "CV1"), opcua::AttributeId::Historizing);
    EXPECT_EQ(*historizing.value.get_if<bool>(), true);
    auto access = client.read_attribute(node("T1", "CV1"), opcua::AttributeId::AccessLevel);
    EXPECT_EQ(*access.value.get_if<uint8_t>(),
              opcua::access_level::current_read | opcua::access_level::history_read);

    auto values =
        client.history_read_raw(node("T1", "CV1"), {.start = at_second(0), .end = at_second(60)});
    ASSERT_EQ(values.size(), 6u);
    // Steps 5 to 9, then the departure: the last values, uncertain, under the last step's stamp.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(*values[i].value.get_if<double>(), 105.0 + i);
        EXPECT_EQ(values[i].source_timestamp, at_second(5 + i));
        EXPECT_EQ(values[i].status, opcua::status::Good);
    }
    EXPECT_EQ(*values[5].value.get_if<double>(), 109.0);
    EXPECT_EQ(values[5].source_timestamp, at_second(9));
    EXPECT_EQ(values[5].status, opcua::status::UncertainLastUsableValue);
}

TEST(OpcgateHistoryDepth, SamplesOrModelTime) {
    struct Case {
        std::string text;
        double sampling_time;
        std::size_t samples;
    };
    const std::vector<Case> cases = {
        {"3600", 7, 3600}, {"0", 1, 0},          {"3600s", 1, 3600},
        {"3600s", 7, 515}, {"30min", 0.5, 3600}, {"1h", 60, 60},
        {"1.5h", 1, 5400}, {"0s", 1, 0},         {"1h", 1e-9, opcgate::max_history_samples},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(opcgate::parse_history_depth(c.text).samples_for(c.sampling_time), c.samples)
            << c.text << " at " << c.sampling_time << " s";
    }
    EXPECT_EQ(opcgate::HistoryDepth{}.samples_for(2), 1800u);
    for (const std::string bad :
         {"", "h", "-5", "1e3", "0x10", "2.5", "1 h", "10m", "inf", "5d", "20000000"}) {
        EXPECT_THROW(opcgate::parse_history_depth(bad), std::invalid_argument) << bad;
    }
}
