// ZEBLibrary against the node-opcua interop server.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "zeb/node_server.hpp"
#include "zeb/zeb_library.hpp"

namespace zeb {
namespace {

using namespace std::chrono_literals;
using test::NodeServer;

constexpr std::uint32_t bad_node_id_unknown = 0x80340000;
constexpr std::uint32_t bad_type_mismatch = 0x80740000;
constexpr std::uint32_t bad_out_of_range = 0x803C0000;
constexpr std::uint32_t bad_invalid_argument = 0x80AB0000;

class ZebTest : public testing::Test {
  protected:
    // The server answers at most 7 references per browse, so that larger folders need
    // continuation points.
    static void SetUpTestSuite() {
        server = new NodeServer({"--variables=50", "--max-refs=7", "--tick=50"});
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        zeb.set_log_level(ZEB_LOG_LEVEL::ZEB_LOG_LEVEL_WARN);
        source = zeb.create_source(0, server->endpoint(), 100, 1);
        ASSERT_NE(source, ZEB_INVALID_HANDLE);
    }

    // Subscribes the records as one group and waits until every handle has an answer.
    std::vector<ZEB_HANDLE> subscribe(const std::vector<ZEB_TAG_RECORD>& records) {
        group = zeb.create_group(source, "G1");
        EXPECT_NE(group, ZEB_INVALID_HANDLE);
        auto [rst, handles] = zeb.subscribe_group(group, records);
        EXPECT_GE(rst, 0);
        EXPECT_EQ(handles.size(), records.size());
        return handles;
    }

    // Reads until pred holds for the values (or a few seconds pass); returns the last values.
    std::vector<ZEB_VALUE> read_until(
        const std::vector<ZEB_HANDLE>& handles,
        const std::function<bool(const std::vector<ZEB_VALUE>&)>& pred) {
        std::vector<ZEB_VALUE> last;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto [rst, values] = zeb.read_group_values(group, handles);
            if (rst >= 0) {
                last = values;
                if (pred(values))
                    break;
            }
            std::this_thread::sleep_for(20ms);
        }
        return last;
    }

    static inline NodeServer* server = nullptr;
    ZEBLibrary zeb;
    ZEB_HANDLE source = ZEB_INVALID_HANDLE;
    ZEB_HANDLE group = ZEB_INVALID_HANDLE;
};

ZEB_TAG_RECORD record(std::string name, ZEB_DATATYPE type = ZEB_DATATYPE::ZEB_DATATYPE_DOUBLE,
                      std::uint16_t ns = 2) {
    return {.data_type = value(type), .namespace_index = ns, .tag_name = std::move(name)};
}

TEST(ZebSource, EndpointsThatCannotBeParsedOrReachedGiveTheInvalidHandleQuickly) {
    // A port that accepts connections but never answers the Hello.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string silent_endpoint =
        "opc.tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    ZEBLibrary zeb;
    zeb.set_log_level(ZEB_LOG_LEVEL::ZEB_LOG_LEVEL_NONE);
    for (const std::string endpoint :
         {"", "not an endpoint", "http://127.0.0.1:4840", "opc.tcp://127.0.0.1:1",
          "opc.tcp://127.0.0.1:99999", "opc.tcp://no-such-host.invalid:4840",
          silent_endpoint.c_str()}) {
        SCOPED_TRACE(endpoint);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(zeb.create_source(0, endpoint, 1000, 1), ZEB_INVALID_HANDLE);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
    ::close(silent);
}

TEST_F(ZebTest, OnlySecurityModeNoneIsSpoken) {
    EXPECT_EQ(zeb.create_source(1, server->endpoint(), 100, 1), ZEB_INVALID_HANDLE);
}

TEST_F(ZebTest, BrowseFollowsEveryContinuationPointInOrder) {
    auto [rst, items] = zeb.browse_source(source, 1000, 2, "T1");
    ASSERT_GE(rst, 0);
    ASSERT_EQ(items.size(), 50u);
    for (std::size_t i = 0; i < items.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "T1.V%04zu", i);
        EXPECT_EQ(items[i].node_name, name);
        EXPECT_EQ(items[i].display_name, name);
        EXPECT_EQ(items[i].namespace_index, 2);
        EXPECT_EQ(items[i].node_type, ZEB_NODETYPE::ZEB_NODETYPE_VARIABLE);
        EXPECT_TRUE(items[i].is_readable);
        EXPECT_EQ(items[i].data_type, ZEB_DATATYPE::ZEB_DATATYPE_DOUBLE);
    }
}

TEST_F(ZebTest, BrowseReportsNodeClassAccessAndTheBaseOfEachDataType) {
    struct Expected {
        std::uint16_t ns;
        std::string name;
        ZEB_NODETYPE type;
        bool readable;
        ZEB_DATATYPE data_type;
    };
    using enum ZEB_DATATYPE;
    const auto variable = ZEB_NODETYPE::ZEB_NODETYPE_VARIABLE;
    const auto object = ZEB_NODETYPE::ZEB_NODETYPE_OBJECT;
    // Objects (a numeric node name), the server status (numeric children of subtypes) and an
    // object with a property and a method.
    const std::vector<std::tuple<std::uint16_t, std::string, std::vector<Expected>>> cases{
        {0,
         "85",
         {{0, "2253", object, false, ZEB_DATATYPE_OTHER},
          {2, "Int32", variable, true, ZEB_DATATYPE_INT32},
          {2, "NotReadable", variable, false, ZEB_DATATYPE_DOUBLE},
          {2, "Array.Double", variable, true, ZEB_DATATYPE_DOUBLE},
          {2, "Device", object, false, ZEB_DATATYPE_OTHER}}},
        {0,
         "2256",
         {{0, "2257", variable, true, ZEB_DATATYPE_DATETIME},         // StartTime: UtcTime
          {0, "2259", variable, true, ZEB_DATATYPE_INT32},            // State: ServerState
          {0, "2260", variable, true, ZEB_DATATYPE_EXTENSIONOBJECT},  // BuildInfo: Structure
          {0, "2992", variable, true, ZEB_DATATYPE_UINT32},
          {0, "2993", variable, true, ZEB_DATATYPE_LOCALIZEDTEXT}}},
        {2,
         "Device",
         {{2, "Device.Serial", variable, true, ZEB_DATATYPE_STRING},
          {2, "Device.Multiply", ZEB_NODETYPE::ZEB_NODETYPE_METHOD, false, ZEB_DATATYPE_OTHER}}},
    };
    for (const auto& [ns, parent, expected] : cases) {
        SCOPED_TRACE(parent);
        auto [rst, items] = zeb.browse_source(source, 1000, ns, parent);
        ASSERT_GE(rst, 0);
        for (const auto& e : expected) {
            SCOPED_TRACE(e.name);
            auto it = std::find_if(items.begin(), items.end(), [&](const ZEB_BROWSE_ITEM& item) {
                return item.namespace_index == e.ns && item.node_name == e.name;
            });
            ASSERT_NE(it, items.end());
            EXPECT_EQ(it->node_type, e.type);
            EXPECT_EQ(it->is_readable, e.readable);
            EXPECT_EQ(it->data_type, e.data_type);
        }
    }
}

TEST_F(ZebTest, BrowsingWhatDoesNotExistFails) {
    EXPECT_LT(zeb.browse_source(source, 1000, 2, "NoSuchNode").rst, 0);
    EXPECT_LT(zeb.browse_source(source, 1000, 0, "999999").rst, 0);
    EXPECT_LT(zeb.browse_source(source, 1000, 7, "T1").rst, 0);
    EXPECT_LT(zeb.browse_source(source + 1000, 1000, 2, "T1").rst, 0);
}

TEST_F(ZebTest, ReadsGiveTheLatestValuePerHandleInOrderAndRefusedRecordsTheirStatus) {
    const auto handles = subscribe({record("Scalars.Double"), record("NoSuchNode"),
                                    record("Int32", ZEB_DATATYPE::ZEB_DATATYPE_INT32),
                                    record("Counter", ZEB_DATATYPE::ZEB_DATATYPE_INT32),
                                    record("Scalars.String", ZEB_DATATYPE::ZEB_DATATYPE_STRING),
                                    record("Scalars.Boolean", ZEB_DATATYPE::ZEB_DATATYPE_BOOLEAN)});
    auto values = read_until(handles, [](const auto&) { return true; });
    ASSERT_EQ(values.size(), 6u);
    EXPECT_EQ(values[0].value, ZEB_VARIANT{3.141592653589793});
    EXPECT_EQ(values[0].status, 0u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(values[1].value));
    EXPECT_EQ(values[1].status, bad_node_id_unknown);
    EXPECT_EQ(values[2].value, ZEB_VARIANT{std::int64_t{42}});
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(values[3].value));
    EXPECT_EQ(values[4].value, ZEB_VARIANT{std::string("grüße")});
    EXPECT_EQ(values[5].value, ZEB_VARIANT{true});

    // The counter moves on through data changes; handles may be asked in any order.
    const auto first = std::get<std::int64_t>(values[3].value);
    values = read_until({handles[3], handles[0]}, [&](const auto& v) {
        return std::get<std::int64_t>(v[0].value) >= first + 3;
    });
    EXPECT_GE(std::get<std::int64_t>(values[0].value), first + 3);
    EXPECT_EQ(values[1].value, ZEB_VARIANT{3.141592653589793});

    // A handle that is not of this group is answered, not trusted.
    auto [rst, foreign] = zeb.read_group_values(group, {ZEB_HANDLE{123456}});
    EXPECT_GE(rst, 0);
    EXPECT_EQ(foreign[0].status, bad_invalid_argument);
}

// The counter of the node server moves every 50 ms; polls of uneven spacing, some far longer
// than a publish period, must between them hand over every value it published once, in order.
// node-opcua samples the counter on its own timer, so some counts are never published: the
// gateway's tests check that none goes missing.
TEST_F(ZebTest, ChangesHandOverEveryPublishedValueOnceInOrderWithItsSourceTime) {
    const auto counter = record("Counter", ZEB_DATATYPE::ZEB_DATATYPE_INT32);
    const auto handles = subscribe({counter, counter});
    std::vector<std::vector<ZEB_CHANGE>> seen(2);
    const std::vector<std::chrono::milliseconds> gaps{0ms, 30ms, 450ms, 5ms, 120ms};
    for (std::size_t pass = 0; pass < 25; ++pass) {
        // The handles again, and the first asked twice: the second ask finds nothing new.
        auto [rst, changes] = zeb.take_group_changes(group, {handles[0], handles[1], handles[0]});
        ASSERT_EQ(rst, ZEB_OK);
        ASSERT_EQ(changes.size(), 3u);
        EXPECT_TRUE(changes[2].empty());
        for (std::size_t k = 0; k < 2; ++k)
            seen[k].insert(seen[k].end(), changes[k].begin(), changes[k].end());
        // Reads show the latest value and leave the changes alone.
        ASSERT_GE(zeb.read_group_values(group, handles).rst, 0);
        std::this_thread::sleep_for(gaps[pass % gaps.size()]);
    }
    for (const auto& changes : seen) {
        ASSERT_GE(changes.size(), 20u);
        for (std::size_t i = 0; i < changes.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(changes[i].status, 0u);
            ASSERT_TRUE(changes[i].source_time);
            ASSERT_TRUE(changes[i].server_time);
            if (i == 0)
                continue;
            EXPECT_GT(std::get<std::int64_t>(changes[i].value),
                      std::get<std::int64_t>(changes[i - 1].value));
            EXPECT_GT(*changes[i].source_time, *changes[i - 1].source_time);
        }
    }
    // Both handles of the one node saw the same values.
    const std::size_t common = std::min(seen[0].size(), seen[1].size());
    for (std::size_t i = 0; i < common; ++i)
        EXPECT_EQ(seen[0][i].value, seen[1][i].value);
    // The stamps are the server's, not ours: within a minute of this machine's clock.
    const auto now = std::chrono::system_clock::now();
    EXPECT_LT(std::chrono::abs(now - *seen[0].back().source_time), 60s);
}

TEST_F(ZebTest, TheFirstChangeIsTheCurrentValueAndARestampedValueIsAChange) {
    const auto handles = subscribe({record("Setpoint"), record("NoSuchNode")});
    ASSERT_EQ(zeb.write_group_values(group, {handles[0]}, {7.0}).rst, ZEB_OK);
    ASSERT_EQ(zeb.write_group_values(group, {handles[0]}, {7.0}).rst, ZEB_OK);
    std::vector<ZEB_CHANGE> seen;
    const auto both_writes_seen = [&] {
        const auto sevens = std::count_if(seen.begin(), seen.end(), [](const ZEB_CHANGE& c) {
            return c.value == ZEB_VARIANT{7.0};
        });
        return sevens >= 2;
    };
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!both_writes_seen() && std::chrono::steady_clock::now() < deadline) {
        auto [rst, changes] = zeb.take_group_changes(group, handles);
        ASSERT_EQ(rst, ZEB_OK);
        EXPECT_TRUE(changes[1].empty());  // refused by the server: nothing ever arrives
        seen.insert(seen.end(), changes[0].begin(), changes[0].end());
        std::this_thread::sleep_for(20ms);
    }
    // The value the subscription found, or already the first write, then each write once: the
    // second write of the same value is stamped anew and so is a change of its own.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.back().value, ZEB_VARIANT{7.0});
    EXPECT_EQ(seen[seen.size() - 2].value, ZEB_VARIANT{7.0});
    EXPECT_GT(*seen.back().source_time, *seen[seen.size() - 2].source_time);

    EXPECT_LT(zeb.take_group_changes(source, handles).rst, 0);  // a source is no group
    auto [rst, foreign] = zeb.take_group_changes(group, {ZEB_HANDLE{123456}});
    EXPECT_EQ(rst, ZEB_OK);
    EXPECT_TRUE(foreign.at(0).empty());
}

TEST_F(ZebTest, AnEmptyGroupSubscribesAndReadsNothing) {
    const auto handles = subscribe({});
    auto [rst, values] = zeb.read_group_values(group, handles);
    EXPECT_GE(rst, 0);
    EXPECT_TRUE(values.empty());
    EXPECT_LT(zeb.subscribe_group(group, {}).rst, 0);  // a group is subscribed once
}

TEST_F(ZebTest, WritesConvertTheRealToTheNodesTypeOrRefuseIt) {
    struct Case {
        const char* node;
        ZEB_DATATYPE type;
        double value;
        int rst;
        std::uint32_t status;
        ZEB_VARIANT read_back;  // monostate: not checked
    };
    using enum ZEB_DATATYPE;
    const std::vector<Case> cases{
        {"Setpoint", ZEB_DATATYPE_DOUBLE, 2.5, ZEB_OK, 0, 2.5},
        {"Int32", ZEB_DATATYPE_INT32, 7, ZEB_OK, 0, std::int64_t{7}},
        {"Int32", ZEB_DATATYPE_INT32, 2.5, ZEB_ERR_REFUSED, bad_type_mismatch, std::int64_t{7}},
        {"Int32", ZEB_DATATYPE_INT32, 3e9, ZEB_ERR_REFUSED, bad_out_of_range, {}},
        {"Scalars.Byte", ZEB_DATATYPE_BYTE, 256, ZEB_ERR_REFUSED, bad_out_of_range, {}},
        {"Scalars.Byte", ZEB_DATATYPE_BYTE, 255, ZEB_OK, 0, std::int64_t{255}},
        {"Scalars.Int64", ZEB_DATATYPE_INT64, -9007199254740992.0, ZEB_OK, 0,
         std::int64_t{-9007199254740992}},
        {"Scalars.Boolean", ZEB_DATATYPE_BOOLEAN, 0, ZEB_OK, 0, false},
        {"Scalars.Boolean", ZEB_DATATYPE_BOOLEAN, 0.5, ZEB_ERR_REFUSED, bad_type_mismatch, {}},
        {"Scalars.Float", ZEB_DATATYPE_FLOAT, 0.25, ZEB_OK, 0, 0.25},
        {"Scalars.String", ZEB_DATATYPE_STRING, 3.5, ZEB_OK, 0, std::string("3.5")},
    };
    std::vector<ZEB_TAG_RECORD> records;
    for (const auto& c : cases)
        records.push_back(record(c.node, c.type));
    const auto handles = subscribe(records);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(std::string(c.node) + " <- " + std::to_string(c.value));
        auto [rst, statuses] = zeb.write_group_values(group, {handles[i]}, {c.value});
        EXPECT_EQ(rst, c.rst);
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0], c.status);
        if (std::holds_alternative<std::monostate>(c.read_back))
            continue;
        const auto values =
            read_until({handles[i]}, [&](const auto& v) { return v[0].value == c.read_back; });
        EXPECT_EQ(values.at(0).value, c.read_back);
    }
    EXPECT_LT(zeb.write_group_values(group, {handles[0], handles[1]}, {1.0}).rst, 0);
}

TEST_F(ZebTest, APollLoopAndWritesShareOneInstanceFromTwoThreads) {
    const auto handles =
        subscribe({record("Setpoint"), record("Counter", ZEB_DATATYPE::ZEB_DATATYPE_INT32)});
    std::atomic<bool> writing{true};
    std::atomic<int> failed_reads{0};
    std::thread poller([&] {
        while (writing)
            failed_reads += zeb.read_group_values(group, handles).rst < 0 ? 1 : 0;
    });
    for (int i = 1; i <= 100; ++i)
        EXPECT_EQ(zeb.write_group_values(group, {handles[0]}, {double(i)}).rst, ZEB_OK);
    writing = false;
    poller.join();
    EXPECT_EQ(failed_reads, 0);
    const auto values =
        read_until(handles, [](const auto& v) { return v[0].value == ZEB_VARIANT{100.0}; });
    EXPECT_EQ(values.at(0).value, ZEB_VARIANT{100.0});
}

TEST_F(ZebTest, ReleasedHandlesAreRefused) {
    const auto handles = subscribe({record("Setpoint")});
    EXPECT_LT(zeb.read_group_values(source, handles).rst, 0);  // a source is no group
    EXPECT_EQ(zeb.destroy_group(group), ZEB_OK);
    EXPECT_LT(zeb.destroy_group(group), 0);
    EXPECT_LT(zeb.read_group_values(group, handles).rst, 0);
    EXPECT_LT(zeb.write_group_values(group, handles, {1.0}).rst, 0);
    EXPECT_LT(zeb.subscribe_group(group, {record("Setpoint")}).rst, 0);

    const auto second = zeb.create_group(source, "G2");
    ASSERT_NE(second, ZEB_INVALID_HANDLE);
    EXPECT_NE(second, group);  // never reused
    EXPECT_EQ(zeb.destroy_source(source), ZEB_OK);
    EXPECT_LT(zeb.read_group_values(second, {}).rst, 0);  // went with its source
    EXPECT_EQ(zeb.create_group(source, "G3"), ZEB_INVALID_HANDLE);
    EXPECT_LT(zeb.browse_source(source, 1000, 2, "T1").rst, 0);
    EXPECT_LT(zeb.destroy_source(source), 0);

    EXPECT_EQ(zeb.destroy(), ZEB_OK);
    EXPECT_EQ(zeb.create_source(0, server->endpoint(), 100, 1), ZEB_INVALID_HANDLE);
    EXPECT_LT(zeb.destroy(), 0);
}

// Last of the suite: the restarted server starts from its initial values again.
TEST_F(ZebTest, ReadsFailWhileTheServerIsDownAndResumeByThemselves) {
    zeb.set_log_level(ZEB_LOG_LEVEL::ZEB_LOG_LEVEL_NONE);
    const auto handles = subscribe({record("Counter", ZEB_DATATYPE::ZEB_DATATYPE_INT32)});

    std::atomic<bool> restarted{false};
    std::thread restarter([&] {
        server->restart(500);
        restarted = true;
    });
    bool failed_while_down = false;
    while (!restarted) {
        failed_while_down = failed_while_down || zeb.read_group_values(group, handles).rst < 0;
        std::this_thread::sleep_for(20ms);
    }
    restarter.join();
    EXPECT_TRUE(failed_while_down);
    // The counter moves again: the re-created subscription delivers, not only the cache.
    bool resumed = false;
    std::optional<std::int64_t> seen;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!resumed && std::chrono::steady_clock::now() < deadline) {
        auto [read_rst, values] = zeb.read_group_values(group, handles);
        if (read_rst >= 0 && values[0].status == 0) {
            const auto counter = std::get<std::int64_t>(values[0].value);
            resumed = seen && *seen != counter;
            if (!seen)
                seen = counter;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(resumed);
}

}  // namespace
}  // namespace zeb
