// Archiving into a throwaway PostgreSQL cluster: the source and tag registration, every published
// value once at its own time, passes that wait out a database outage, and a queue that overflows.
#include <algorithm>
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

    struct Row {
        std::int64_t micros;  // since the epoch
        double value;
        std::int64_t status;
    };
    // The values stored for a node's tag under this server's source, in time order.
    std::vector<Row> stored(const std::string& tag_name) {
        const auto result = conn->exec(
            "SELECT (extract(epoch FROM v.time) * 1000000)::bigint, v.value, v.status"
            " FROM ts_value v JOIN ts_tag t USING (tag_id) JOIN ts_source s USING (source_id)"
            " WHERE t.tag_name = $1 AND s.endpoint = $2 ORDER BY v.time",
            {Param::text(tag_name), Param::text(endpoint().toStdString())});
        std::vector<Row> rows;
        for (int i = 0; i < result.rows(); ++i)
            rows.push_back({result.get_int8(i, 0), result.get_float8(i, 1), result.get_int8(i, 2)});
        return rows;
    }
    // The node server's counter as stored: every count once (or, when not contiguous, each count
    // at most once), in order, each at a later time, all Good. Returns the first and last count.
    std::pair<double, double> expect_contiguous_counter(bool contiguous = true) {
        const auto rows = stored("2:Counter");
        EXPECT_FALSE(rows.empty());
        if (rows.empty())
            return {0, 0};
        for (std::size_t i = 1; i < rows.size(); ++i) {
            if (contiguous)
                EXPECT_EQ(rows[i].value, rows[i - 1].value + 1) << "at row " << i;
            else
                EXPECT_GT(rows[i].value, rows[i - 1].value) << "at row " << i;
            EXPECT_GT(rows[i].micros, rows[i - 1].micros) << "at row " << i;
            EXPECT_EQ(rows[i].status, 0) << "at row " << i;
        }
        return {rows.front().value, rows.back().value};
    }
    // Whether the counter's latest shown value is stored.
    bool counter_stored(const Recorder& recorder) {
        const auto rows = stored("2:Counter");
        const QString shown = recorder.latest("2:Counter");
        return !rows.empty() && !shown.isEmpty() && rows.back().value >= shown.toDouble();
    }
    // The lines of captured output that begin with prefix.
    static std::vector<std::string> lines_starting(const std::string& out,
                                                   const std::string& prefix) {
        std::vector<std::string> found;
        std::size_t start = 0;
        while (start < out.size()) {
            const auto end = out.find('\n', start);
            const auto line = out.substr(start, end == std::string::npos ? end : end - start);
            if (line.rfind(prefix, 0) == 0)
                found.push_back(line);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return found;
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

TEST_F(ArchiveTest, EveryPublishedValueIsStoredOnceAtItsOwnTimeUnderItsSourcesTags) {
    // A tag of the same name without a source (another archive's) is not ours to share; a tag of
    // our source whose id is 0 is never archived.
    tsvault::TagInfo foreign{.tag_name = "2:Int32",
                             .source_id = std::nullopt,
                             .source_tagname = "registered earlier",
                             .tag_id = std::nullopt};
    ASSERT_TRUE(tsvault::insert_new_tag(*conn, foreign).ok);
    const auto source_id = _tsdb_ensure_source(*conn, endpoint().toStdString());
    ASSERT_TRUE(source_id);
    conn->exec(
        "INSERT INTO ts_tag (tag_id, tag_name, source_id, source_tagname) OVERRIDING SYSTEM VALUE"
        " VALUES (0, '2:Setpoint', $1, '2:Setpoint')",
        {Param::int8(*source_id)});

    const auto mark = cluster->log_mark();
    std::size_t passes = 0;
    // The second run finds every tag registered and the unchanged values stored already.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        OPCZEBWorker worker(endpoint(), 0, "85", 100, nullptr, tsdb_cfg());
        Recorder recorder(worker);
        testing::internal::CaptureStdout();
        worker.start();
        ASSERT_TRUE(Recorder::wait_for([&] { return recorder.count("2:Counter") >= 8; }));
        worker.stop();
        ASSERT_TRUE(finish(worker));
        // The arrays are shown but are no number: one line each, however many passes.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "归档跳过，值无法转换为浮点数: 2:Array.Double = [1.5, 2.5, 3.5, 4.5, 5.5]\n"
                  "归档跳过，值无法转换为浮点数: 2:Array.Int32 = [-1, 0, 1, 2147483647]\n");
        EXPECT_EQ(recorder.count("2:Setpoint"), recorder.count("2:Counter"));  // shown all the same
        passes += recorder.count("2:Counter");
        // Values that did not change were published once: one row, however many passes.
        EXPECT_EQ(stored("2:Int32").size(), 1u);
        EXPECT_EQ(stored("2:Int32").at(0).value, 42);
        EXPECT_TRUE(counter_stored(recorder));
    }
    // The counter moved on between the two runs.
    const auto [first, last] = expect_contiguous_counter(false);
    EXPECT_GE(last - first, 14);

    // At most one statement per pass stores all of its values.
    std::size_t writes = 0;
    for (const auto& statement : cluster->statements_since(mark, dbname))
        writes += statement.find("INSERT INTO ts_value") != std::string::npos ? 1 : 0;
    EXPECT_GE(writes, 2u);
    EXPECT_LE(writes, passes + 2);  // and one for each worker's last values at its stop

    EXPECT_EQ(conn->exec("SELECT count(*) FROM ts_value WHERE tag_id = $1",
                         {Param::int8(*foreign.tag_id)})
                  .get_int8(0, 0),
              0);
    EXPECT_EQ(conn->exec("SELECT count(*) FROM ts_value WHERE tag_id = 0").get_int8(0, 0), 0);
    EXPECT_EQ(tsvault::get_tag(*conn, "2:Counter", *source_id)->source_id, source_id);
    EXPECT_EQ(conn->exec("SELECT count(*) FROM ts_tag WHERE tag_name = '2:Int32'").get_int8(0, 0),
              2);
}

TEST_F(ArchiveTest, PassesWaitOutAnOutageAndEveryValueIsStoredOnceInOrder) {
    for (const bool down_at_start : {false, true}) {
        SCOPED_TRACE(down_at_start ? "database down at start" : "database lost while polling");
        SetUp();
        OPCZEBWorker worker(endpoint(), 0, "85", 200, nullptr, tsdb_cfg());
        Recorder recorder(worker);
        testing::internal::CaptureStdout();
        if (down_at_start)
            cluster->stop();
        worker.start();
        ASSERT_TRUE(Recorder::wait_for([&] { return recorder.count("2:Counter") >= 3; }));
        if (!down_at_start)
            cluster->stop();
        const auto before = recorder.count("2:Counter");
        // Polling goes on while the database is gone.
        ASSERT_TRUE(Recorder::wait_for([&] { return recorder.count("2:Counter") >= before + 5; }));
        cluster->start();
        conn.emplace(tsvault::get_conn(cluster->settings(dbname)));
        // The waiting passes reach the database within a retry period or two.
        ASSERT_TRUE(Recorder::wait_for([&] { return counter_stored(recorder); }, 20s));
        worker.stop();
        ASSERT_TRUE(finish(worker));
        const auto lines = lines_starting(testing::internal::GetCapturedStdout(), "时序库");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(down_at_start ? "时序库连接失败: " : "时序库写入失败: ", 0), 0u)
            << lines[0];
        const auto [first, last] = expect_contiguous_counter();
        EXPECT_GE(last - first, 8);
    }
}

TEST_F(ArchiveTest, AFullQueueDropsItsOldestPassesWithOneLine) {
    OPCZEBWorker worker(endpoint(), 0, "85", 100, nullptr, tsdb_cfg(), 3);
    Recorder recorder(worker);
    testing::internal::CaptureStdout();
    cluster->stop();
    worker.start();
    ASSERT_TRUE(Recorder::wait_for([&] { return recorder.count("2:Counter") >= 15; }));
    const auto first = std::find_if(recorder.changed.begin(), recorder.changed.end(),
                                    [](const Emission& e) { return e.node_id == "2:Counter"; });
    const double first_shown = first->text.toDouble();
    cluster->start();
    conn.emplace(tsvault::get_conn(cluster->settings(dbname)));
    ASSERT_TRUE(Recorder::wait_for([&] { return counter_stored(recorder); }, 20s));
    worker.stop();
    ASSERT_TRUE(finish(worker));
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines_starting(out, "时序库归档队列已满，丢弃最早的一轮数据").size(), 1u) << out;
    // The newest passes were kept: a run without gaps from some time after the start.
    const auto [first_stored, last_stored] = expect_contiguous_counter();
    EXPECT_GT(first_stored, first_shown + 10);
    EXPECT_GE(last_stored, first_shown + 15);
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
