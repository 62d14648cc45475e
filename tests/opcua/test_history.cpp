// HistoryRead of raw values from our server's history rings, read with our client: spans forward
// and backward, bounds, continuation points, and the statuses of reads that cannot be served.
#include <gtest/gtest.h>

#include "opcua/client.hpp"
#include "opcua/server.hpp"

namespace opcua {
namespace {

const NodeId plant(2, "Plant");
const NodeId cv1(2, "Plant.CV1");
const NodeId plain(2, "Plant.Plain");  // not historizing
const NodeId counter(2, "Plant.Counter");

constexpr int64_t second = 10'000'000;
constexpr int64_t base = 133'000'000'000'000'000;  // a time in 2022, in ticks

DateTime at(double seconds) {
    return DateTime{base + static_cast<int64_t>(seconds * second)};
}

struct HistoryFixture : ::testing::Test {
    std::unique_ptr<Server> server;
    Client client;

    void start(ServerLimits limits = {}, std::size_t depth = 100) {
        ServerConfig config;
        config.port = 0;
        config.limits = limits;
        server = std::make_unique<Server>(config);
        server->add_namespace("urn:workbench:test");
        server->add_folder(NodeId(id::ObjectsFolder), plant, "Plant");
        server->add_variable(plant, cv1, "CV1", NodeId(id::Double), 0.0, true);
        server->add_variable(plant, plain, "Plain", NodeId(id::Double), 0.0, false);
        server->add_variable(plant, counter, "Counter", NodeId(id::Int32), int32_t(0), false);
        server->set_historizing(cv1, depth);
        server->start();
        client.connect(server->endpoint_url());
    }
    void SetUp() override { start(); }

    // CV1 holds 10 * i at second i, for i in [first, last].
    void publish(int first, int last, StatusCode status = status::Good) {
        for (int i = first; i <= last; ++i)
            server->set_values({{cv1, 10.0 * i, status, at(i)}});
    }

    std::vector<double> seconds_of(const std::vector<DataValue>& values) {
        std::vector<double> seconds;
        for (const auto& value : values)
            seconds.push_back(double(value.source_timestamp.ticks - base) / second);
        return seconds;
    }

    StatusCode status_of(const NodeId& node, const RawHistoryQuery& query) {
        return client.history_read_raw(std::vector<NodeId>{node}, query).at(0).status;
    }

    // One HistoryRead call as the client sends it, continuation point included.
    HistoryReadResult call(const NodeId& node, const ReadRawModifiedDetails& details,
                           ByteString continuation_point = {}, bool release = false) {
        HistoryReadRequest request;
        request.history_read_details = to_extension_object(details);
        request.release_continuation_points = release;
        request.nodes_to_read.push_back({node, {}, {}, std::move(continuation_point)});
        return client.service(request).results.at(0);
    }
};

TEST_F(HistoryFixture, AHistorizingVariableSaysSoInItsAttributes) {
    auto byte_of = [this](const NodeId& node, AttributeId attribute) {
        auto read = client.read_attribute(node, attribute);
        const auto* value = read.value.get_if<uint8_t>();
        return value ? int(*value) : -1;
    };
    auto bool_of = [this](const NodeId& node, AttributeId attribute) {
        auto read = client.read_attribute(node, attribute);
        const auto* value = read.value.get_if<bool>();
        return value ? int(*value) : -1;
    };
    EXPECT_EQ(bool_of(cv1, AttributeId::Historizing), 1);
    const int read_write_history =
        access_level::current_read | access_level::current_write | access_level::history_read;
    EXPECT_EQ(byte_of(cv1, AttributeId::AccessLevel), read_write_history);
    EXPECT_EQ(byte_of(cv1, AttributeId::UserAccessLevel), read_write_history);
    // Making it read-only keeps its history bit.
    server->set_writable(cv1, false);
    EXPECT_EQ(byte_of(cv1, AttributeId::AccessLevel),
              access_level::current_read | access_level::history_read);

    EXPECT_EQ(bool_of(plain, AttributeId::Historizing), 0);
    EXPECT_EQ(byte_of(plain, AttributeId::AccessLevel), access_level::current_read);
    EXPECT_THROW(server->set_historizing(counter, 10), std::invalid_argument);
    EXPECT_THROW(server->set_historizing(plant, 10), std::invalid_argument);
}

TEST_F(HistoryFixture, ASpanGivesEveryValueInOrderWithItsSourceTimeAndStatus) {
    publish(0, 4);
    server->set_values({{cv1, 50.0, status::UncertainLastUsableValue, at(5)}});
    publish(6, 9);
    auto values = client.history_read_raw(cv1, {.start = at(2), .end = at(7)});
    ASSERT_EQ(seconds_of(values), (std::vector<double>{2, 3, 4, 5, 6}));
    EXPECT_EQ(*values[0].value.get_if<double>(), 20.0);
    EXPECT_EQ(values[3].status, status::UncertainLastUsableValue);
    EXPECT_EQ(*values[3].value.get_if<double>(), 50.0);
    EXPECT_EQ(values[3].server_timestamp, DateTime{});
}

TEST_F(HistoryFixture, SpansForwardBackwardAndOpenEnded) {
    publish(0, 9);
    struct Case {
        const char* name;
        RawHistoryQuery query;
        std::vector<double> seconds;
    };
    const std::vector<Case> cases = {
        {"reversed span, newest first", {.start = at(7), .end = at(2)}, {7, 6, 5, 4, 3}},
        {"start and a count", {.start = at(3.5), .max_values = 3}, {4, 5, 6}},
        {"end and a count: the last before the end", {.end = at(6), .max_values = 3}, {6, 5, 4}},
        {"one instant", {.start = at(4), .end = at(4)}, {4}},
        {"a span between samples", {.start = at(4.2), .end = at(4.8)}, {}},
        {"bounds around the span",
         {.start = at(2.5), .end = at(5.5), .return_bounds = true},
         {2, 3, 4, 5, 6}},
        {"bounds at sample times",
         {.start = at(3), .end = at(5), .return_bounds = true},
         {3, 4, 5}},
        {"reversed with bounds",
         {.start = at(5.5), .end = at(2.5), .return_bounds = true},
         {6, 5, 4, 3, 2}},
        {"a count smaller than the span",
         {.start = at(0), .end = at(9), .max_values = 4},
         {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        auto values = client.history_read_raw(cv1, c.query);
        EXPECT_EQ(seconds_of(values), c.seconds) << c.name;
    }
}

TEST_F(HistoryFixture, BoundsBeyondTheHistoryAreNotFound) {
    publish(3, 5);
    auto values =
        client.history_read_raw(cv1, {.start = at(1), .end = at(8), .return_bounds = true});
    ASSERT_EQ(values.size(), 5u);
    EXPECT_EQ(values.front().status, status::BadBoundNotFound);
    EXPECT_EQ(values.front().source_timestamp, at(1));
    EXPECT_EQ(seconds_of({values.begin() + 1, values.end() - 1}), (std::vector<double>{3, 4, 5}));
    EXPECT_EQ(values.back().status, status::BadBoundNotFound);
    EXPECT_EQ(values.back().source_timestamp, at(8));
}

TEST_F(HistoryFixture, ReadsThatCannotBeServedAnswerTheirStatus) {
    publish(0, 9);
    struct Case {
        const char* name;
        NodeId node;
        RawHistoryQuery query;
        StatusCode status;
    };
    const std::vector<Case> cases = {
        {"unknown node",
         NodeId(2, "Plant.Nothing"),
         {.start = at(0), .end = at(9)},
         status::BadNodeIdUnknown},
        {"not historizing",
         plain,
         {.start = at(0), .end = at(9)},
         status::BadHistoryOperationUnsupported},
        {"an object",
         plant,
         {.start = at(0), .end = at(9)},
         status::BadHistoryOperationUnsupported},
        {"no start and no end", cv1, {.max_values = 5}, status::BadHistoryOperationInvalid},
        {"a start alone", cv1, {.start = at(0)}, status::BadHistoryOperationInvalid},
        {"an end alone", cv1, {.end = at(0)}, status::BadHistoryOperationInvalid},
        {"a span with no data", cv1, {.start = at(20), .end = at(30)}, status::GoodNoData},
        {"a reversed span with no data",
         cv1,
         {.start = at(-5), .end = at(-10)},
         status::GoodNoData},
        {"server time stamps are not kept",
         cv1,
         {.start = at(0), .end = at(9), .timestamps = TimestampsToReturn::Server},
         status::BadTimestampNotSupported},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_name(status_of(c.node, c.query)), status_name(c.status)) << c.name;
    }
    EXPECT_THROW(
        client.history_read_raw(NodeId(2, "Plant.Nothing"), {.start = at(0), .end = at(9)}),
        StatusError);
    ReadRawModifiedDetails modified{
        .is_read_modified = true, .start_time = at(0), .end_time = at(9)};
    EXPECT_EQ(status_name(call(cv1, modified).status_code),
              status_name(status::BadHistoryOperationUnsupported));
    // Processed values are not kept: the service itself refuses.
    HistoryReadRequest processed;
    processed.history_read_details.type_id = NodeId(0, 652u);
    processed.history_read_details.encoding = ExtensionObjectEncoding::Binary;
    processed.nodes_to_read.push_back({cv1, {}, {}, {}});
    try {
        client.service(processed);
        ADD_FAILURE() << "a read of processed values was served";
    } catch (const StatusError& error) {
        EXPECT_EQ(status_name(error.status()), status_name(status::BadHistoryOperationUnsupported));
    }
}

TEST_F(HistoryFixture, ContinuationPointsCarryALongReadAndDieWhenReleased) {
    publish(0, 9);
    // The client follows the points to the end, three values a call.
    auto values = client.history_read_raw(
        cv1, {.start = at(0), .end = at(10), .return_bounds = true, .values_per_call = 3});
    EXPECT_EQ(seconds_of(values), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(values.back().status, status::BadBoundNotFound);

    ReadRawModifiedDetails details{
        .start_time = at(0), .end_time = at(10), .num_values_per_node = 4};
    auto first = call(cv1, details);
    ASSERT_FALSE(first.continuation_point.data.empty());
    // Values stored after the first call are read on.
    publish(10, 10);
    auto second = call(cv1, details, first.continuation_point);
    EXPECT_EQ(second.status_code, status::Good);
    auto data = from_extension_object<HistoryData>(second.history_data);
    ASSERT_TRUE(data);
    EXPECT_EQ(seconds_of(data->data_values), (std::vector<double>{4, 5, 6, 7}));
    // A point is used up by the call that continues it.
    EXPECT_EQ(call(cv1, details, first.continuation_point).status_code,
              status::BadContinuationPointInvalid);
    // Released, it is gone; so is one that never was, and one used for another node.
    auto released = call(cv1, details, second.continuation_point, true);
    EXPECT_EQ(released.status_code, status::Good);
    EXPECT_EQ(call(cv1, details, second.continuation_point).status_code,
              status::BadContinuationPointInvalid);
    EXPECT_EQ(call(cv1, details, ByteString{{1, 2, 3}}).status_code,
              status::BadContinuationPointInvalid);
    auto third = call(cv1, details);
    EXPECT_EQ(call(plain, details, third.continuation_point).status_code,
              status::BadContinuationPointInvalid);
}

TEST_F(HistoryFixture, ASessionHoldsNoMoreContinuationPointsThanItsLimit) {
    ServerLimits limits;
    limits.max_continuation_points_per_session = 2;
    client.disconnect();
    start(limits);
    publish(0, 9);
    ReadRawModifiedDetails details{
        .start_time = at(0), .end_time = at(10), .num_values_per_node = 2};
    EXPECT_EQ(call(cv1, details).status_code, status::Good);
    EXPECT_EQ(call(cv1, details).status_code, status::Good);
    auto refused = call(cv1, details);
    EXPECT_EQ(refused.status_code, status::BadNoContinuationPoints);
    EXPECT_TRUE(refused.continuation_point.data.empty());
    // The client's own reads release what they do not finish, so they never run out.
    for (int i = 0; i < 5; ++i) {
        client.disconnect();
        client.connect(server->endpoint_url());
        auto values = client.history_read_raw(
            cv1, {.start = at(0), .end = at(10), .max_values = 3, .values_per_call = 2});
        EXPECT_EQ(seconds_of(values), (std::vector<double>{0, 1, 2}));
        std::size_t heard = 0;
        client.history_read_raw(std::vector<NodeId>{cv1, cv1},
                                {.start = at(0), .end = at(10), .values_per_call = 2},
                                [&heard](std::size_t, std::vector<DataValue>& values) {
                                    heard += values.size();
                                    return false;
                                });
        EXPECT_EQ(heard, 4u);
        EXPECT_EQ(call(cv1, details).status_code, status::Good);
        EXPECT_EQ(call(cv1, details).status_code, status::Good);
    }
}

TEST_F(HistoryFixture, TheNodesOfOneReadShareTheValuesOfAResponse) {
    ServerLimits limits;
    limits.max_history_values_per_response = 4;
    client.disconnect();
    start(limits);
    publish(0, 9);
    HistoryReadRequest request;
    request.history_read_details =
        to_extension_object(ReadRawModifiedDetails{.start_time = at(0), .end_time = at(10)});
    request.nodes_to_read = {{cv1, {}, {}, {}}, {cv1, {}, {}, {}}};
    for (const auto& result : client.service(request).results) {
        EXPECT_EQ(from_extension_object<HistoryData>(result.history_data)->data_values.size(), 2u);
        EXPECT_FALSE(result.continuation_point.data.empty());
    }
    auto both =
        client.history_read_raw(std::vector<NodeId>{cv1, cv1}, {.start = at(0), .end = at(10)});
    for (const auto& node : both)
        EXPECT_EQ(seconds_of(node.values), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(HistoryFixture, TheClientSplitsReadsByTheServersNodeLimit) {
    ServerLimits limits;
    limits.max_nodes_per_history_read = 2;
    client.disconnect();
    start(limits);
    publish(0, 9);
    EXPECT_EQ(client.operation_limits().max_nodes_per_history_read_data, 2u);
    const std::vector<NodeId> nodes = {cv1, plain, cv1, NodeId(2, "Plant.Nothing"), cv1};
    auto results =
        client.history_read_raw(nodes, {.start = at(0), .end = at(10), .values_per_call = 3});
    ASSERT_EQ(results.size(), nodes.size());
    const std::vector<double> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (std::size_t i : {0, 2, 4}) {
        EXPECT_EQ(results[i].status, status::Good) << i;
        EXPECT_EQ(seconds_of(results[i].values), all) << i;
    }
    EXPECT_EQ(results[1].status, status::BadHistoryOperationUnsupported);
    EXPECT_EQ(results[3].status, status::BadNodeIdUnknown);
}

TEST_F(HistoryFixture, TheRingKeepsTheNewestValuesIn24BytesEach) {
    client.disconnect();
    start({}, 50);
    publish(0, 119);
    auto values = client.history_read_raw(cv1, {.start = at(0), .end = at(200)});
    ASSERT_EQ(values.size(), 50u);
    EXPECT_EQ(seconds_of(values).front(), 70);
    EXPECT_EQ(seconds_of(values).back(), 119);
    auto usage = server->history_usage();
    EXPECT_EQ(usage.variables, 1u);
    EXPECT_EQ(usage.samples, 50u);
    EXPECT_EQ(usage.bytes, 50u * 24u);

    // A clock set back drops the values that now lie in the future.
    server->set_values({{cv1, -1.0, status::Good, at(100.5)}});
    values = client.history_read_raw(cv1, {.start = at(0), .end = at(200)});
    EXPECT_EQ(seconds_of(values).back(), 100.5);
    EXPECT_EQ(values.size(), 32u);

    // A smaller depth keeps the newest; 0 ends historizing.
    server->set_historizing(cv1, 5);
    values = client.history_read_raw(cv1, {.start = at(0), .end = at(200)});
    EXPECT_EQ(seconds_of(values), (std::vector<double>{97, 98, 99, 100, 100.5}));
    server->set_historizing(cv1, 0);
    EXPECT_EQ(status_of(cv1, {.start = at(0), .end = at(200)}),
              status::BadHistoryOperationUnsupported);
    EXPECT_EQ(server->history_usage().bytes, 0u);
}

TEST_F(HistoryFixture, ClientWritesAreHistoryToo) {
    publish(0, 1);
    client.write_value(cv1, 99.0);
    auto values = client.history_read_raw(
        cv1, {.start = at(0), .end = DateTime{DateTime::now().ticks + second}});
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(*values.back().value.get_if<double>(), 99.0);
}

}  // namespace
}  // namespace opcua
