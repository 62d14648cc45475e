// Archiving into a throwaway PostgreSQL cluster: the source and tag registration, one statement
// per pass, and passes that wait out a database outage.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QVariantMap>

#include <gtest/gtest.h>

#include "recorder.hpp"
#include "tsvault/source.hpp"
#include "tsvault/tag.hpp"
#include "tsvault/test_cluster.hpp"
#include "uagateway/opc_zeb_worker.hpp"
#include "uagateway/tsdb_source.hpp"
#include "zeb/node_server.hpp"

namespace uagateway::test {
namespace {

using namespace std::chrono_literals;
using tsvault::Param;

class ArchiveTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        cluster = new tsvault::test::TestCluster;
        server = new zeb::test::NodeServer({"--variables=3", "--tick=50"});
    }
    static void TearDownTestSuite() {
        delete server;
        delete cluster;
    }
    void SetUp() override {
        if (!cluster->running())
            cluster->start();
        dbname = cluster->create_database("uagateway");
        conn.emplace(tsvault::get_conn(cluster->settings(dbname)));
    }

    QVariantMap tsdb_cfg() const {
        const auto s = cluster->settings(dbname);
        return {{"host", QString::fromStdString(s.host)},
                {"port", s.port},
                {"user", QString::fromStdString(s.user)},
                {"password", QString::fromStdString(s.password)},
                {"dbname", QString::fromStdString(s.dbname)},
                {"autocommit", true}};
    }
    static QString endpoint() { return QString::fromStdString(server->endpoint()); }

    // Times (seconds since the epoch) of the values stored for a tag, in time order.
    std::vector<double> stored_times(const std::string& tag_name) {
        const auto result = conn->exec(
            "SELECT extract(epoch FROM v.time)::float8 FROM ts_value v JOIN ts_tag t USING (tag_id)"
            " WHERE t.tag_name = $1 ORDER BY v.time",
            {Param::text(tag_name)});
        std::vector<double> times;
        for (int i = 0; i < result.rows(); ++i)
            times.push_back(result.get_float8(i, 0));
        return times;
    }

    static bool finish(OPCZEBWorker& worker) {
        return Recorder::wait_for([&] { return worker.isFinished(); }, 20s);
    }

    static inline tsvault::test::TestCluster* cluster = nullptr;
    static inline zeb::test::NodeServer* server = nullptr;
    std::string dbname;
    std::optional<tsvault::Connection> conn;
};

TEST_F(ArchiveTest, TheSourceOfAnEndpointIsFoundFirstMatchFirstOrInserted) {
    const std::string ep = "opc.tcp://127.0.0.1:22200";
    auto add = [&](std::string name, std::string endpoint, tsvault::SourceStatus status) {
        tsvault::SourceInfo s;
        s.source_name = std::move(name);
        s.endpoint = std::move(endpoint);
        s.status = status;
        s.protocol = tsvault::SourceProtocol::OPC_UA;
        EXPECT_TRUE(tsvault::insert_new_source(*conn, s).ok);
        return *s.source_id;
    };
    // Same name, other endpoint; same endpoint, other name or status: none of them is ours.
    const auto others = {add("tarvo", "opc.tcp://elsewhere:4840", tsvault::SourceStatus::ACTIVE),
                         add("other", ep, tsvault::SourceStatus::ACTIVE),
                         add("tarvo", ep, tsvault::SourceStatus::INACTIVE)};
    const auto inserted = _tsdb_ensure_source(*conn, ep);
    ASSERT_TRUE(inserted);
    for (auto id : others)
        EXPECT_NE(*inserted, id);

    const auto sources =
        tsvault::get_sources(*conn, {.names = {"tarvo"}, .status = {}, .protocol = {}});
    const auto it = std::find_if(sources.begin(), sources.end(),
                                 [&](const auto& s) { return s.source_id == inserted; });
    ASSERT_NE(it, sources.end());
    EXPECT_EQ(it->source_type, "Simulation");
    EXPECT_EQ(it->interval_msec, 1000);
    const tsvault::Description description{
        {"created_by", "tarvo"}, {"endpoint", ep}, {"protocol", "OPC_UA"}};
    EXPECT_EQ(it->description, description);

    // Found again, not inserted again; a later duplicate does not displace the first.
    add("tarvo", ep, tsvault::SourceStatus::ACTIVE);
    EXPECT_EQ(_tsdb_ensure_source(*conn, ep), inserted);
    EXPECT_EQ(conn->exec("SELECT count(*) FROM ts_source").get_int8(0, 0), 5);
}

TEST_F(ArchiveTest, EveryPassIsOneStatementTagsAreReusedByNameAndTagZeroIsNeverArchived) {
    tsvault::TagInfo existing{.tag_name = "2:Int32",
                              .source_id = std::nullopt,
                              .source_tagname = "registered earlier",
                              .tag_id = std::nullopt};
    ASSERT_TRUE(tsvault::insert_new_tag(*conn, existing).ok);
    conn->exec(
        "INSERT INTO ts_tag (tag_id, tag_name, source_tagname) OVERRIDING SYSTEM VALUE"
        " VALUES (0, '2:Setpoint', '2:Setpoint')");

    OPCZEBWorker worker(endpoint(), 0, "85", 100, nullptr, tsdb_cfg());
    Recorder recorder(worker);
    const auto mark = cluster->log_mark();
    testing::internal::CaptureStdout();
    worker.start();
    ASSERT_TRUE(Recorder::wait_for([&] { return recorder.count("2:Counter") >= 5; }));
    worker.stop();
    ASSERT_TRUE(finish(worker));
    // The arrays are shown but are no number: one line each, however many passes.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "归档跳过，值无法转换为浮点数: 2:Array.Double = [1.5, 2.5, 3.5, 4.5, 5.5]\n"
              "归档跳过，值无法转换为浮点数: 2:Array.Int32 = [-1, 0, 1, 2147483647]\n");

    const auto passes = recorder.count("2:Counter");
    EXPECT_EQ(recorder.count("2:Setpoint"), passes);  // shown, though not archived
    std::size_t writes = 0;
    for (const auto& statement : cluster->statements_since(mark, dbname))
        writes += statement.find("INSERT INTO ts_value") != std::string::npos ? 1 : 0;
    EXPECT_EQ(writes, passes);
    EXPECT_EQ(stored_times("2:Counter").size(), passes);
    EXPECT_EQ(stored_times("2:Int32").size(), passes);
    EXPECT_EQ(conn->exec("SELECT count(*) FROM ts_value WHERE tag_id = $1",
                         {Param::int8(*existing.tag_id)})
                  .get_int8(0, 0),
              static_cast<std::int64_t>(passes));
    EXPECT_EQ(conn->exec("SELECT count(*) FROM ts_value WHERE tag_id = 0").get_int8(0, 0), 0);
    EXPECT_EQ(stored_times("2:Array.Double").size(), 0u);

    // New tags belong to the endpoint's source; the one found by name keeps its own.
    const auto source_id = _tsdb_ensure_source(*conn, endpoint().toStdString());
    EXPECT_EQ(tsvault::get_tag(*conn, "2:Counter")->source_id, source_id);
    EXPECT_EQ(tsvault::get_tag(*conn, "2:Int32")->source_id, std::nullopt);
}

TEST_F(ArchiveTest, PassesWaitOutAnOutageAndAreStoredOnceInOrderWithTheirOwnTimes) {
    for (const bool down_at_start : {false, true}) {
        SCOPED_TRACE(down_at_start ? "database down at start" : "database lost while polling");
        SetUp();
        const QString node = "2:T1.V0000";
        OPCZEBWorker worker(endpoint(), 2, "T1", 200, nullptr, tsdb_cfg());
        Recorder recorder(worker);
        testing::internal::CaptureStdout();
        if (down_at_start)
            cluster->stop();
        worker.start();
        ASSERT_TRUE(Recorder::wait_for([&] { return recorder.count(node) >= 3; }));
        if (!down_at_start)
            cluster->stop();
        const auto before = recorder.count(node);
        // Polling goes on while the database is gone.
        ASSERT_TRUE(Recorder::wait_for([&] { return recorder.count(node) >= before + 5; }));
        cluster->start();
        conn.emplace(tsvault::get_conn(cluster->settings(dbname)));
        // The waiting passes reach the database within a retry period or two.
        ASSERT_TRUE(Recorder::wait_for(
            [&] { return stored_times(node.toStdString()).size() + 1 >= recorder.count(node); },
            20s));
        worker.stop();
        ASSERT_TRUE(finish(worker));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_EQ(out.rfind(down_at_start ? "时序库连接失败: " : "时序库写入失败: ", 0), 0u) << out;

        const auto times = stored_times(node.toStdString());
        EXPECT_EQ(times.size(), recorder.count(node));
        for (std::size_t i = 1; i < times.size(); ++i) {
            EXPECT_GT(times[i], times[i - 1]);
            EXPECT_LT(times[i] - times[i - 1], 1.0);  // stamped when polled, not when written
        }
    }
}

TEST_F(ArchiveTest, SettingsThatCannotBeUsedLeaveTheWorkerPollingWithoutAnArchive) {
    OPCZEBWorker worker(endpoint(), 2, "T1", 50, nullptr, QVariantMap{{"hostname", "x"}});
    Recorder recorder(worker);
    testing::internal::CaptureStdout();
    worker.start();
    ASSERT_TRUE(Recorder::wait_for([&] { return recorder.count("2:T1.V0000") >= 3; }));
    worker.stop();
    ASSERT_TRUE(finish(worker));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "时序库配置无效: tsdb_cfg: unknown setting hostname\n");
}

}  // namespace
}  // namespace uagateway::test
