// The archive on real parts: opcgate with the SISO plant, uaarchiver (the viewer's worker without a
// window) and a throwaway PostgreSQL cluster, with node-opcua's client as the independent observer
// of what the gateway published.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "tsvault/conn.hpp"
#include "tsvault/test_cluster.hpp"
#include "workbench.hpp"

namespace e2e {
namespace {

constexpr std::int64_t uncertain_last_usable_value = 0x40900000;
constexpr std::int64_t bad_waiting_for_initial_data = 0x80320000;

// Milliseconds since the epoch of an ISO time stamp as node-opcua writes it
// ("2026-12-13T05:08:48.123Z").
std::int64_t iso_millis(const std::string& text) {
    std::tm parts{};
    int millis = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7)
        throw std::runtime_error("not an ISO time stamp: " + text);
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return static_cast<std::int64_t>(timegm(&parts)) * 1000 + millis;
}

struct Row {
    double value;
    std::int64_t micros;  // since the epoch
    std::int64_t status;
};

// A cluster with one database, and uaarchiver pointed at it.
class ArchiverTest : public testing::Test {
  protected:
    void SetUp() override {
        dbname = cluster.create_database("archive");
        std::ofstream(password_file()) << cluster.password() << '\n';
    }
    void TearDown() override { std::filesystem::remove(password_file()); }

    // In the cluster's own folder: tests that run at once each have theirs.
    std::filesystem::path password_file() const {
        return cluster.folder() / ("archiver-password-" + dbname);
    }

    std::unique_ptr<ChildProcess> start_archiver(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{UAARCHIVER_PATH,
                                      "--tsdb-host",
                                      cluster.host(),
                                      "--tsdb-port",
                                      std::to_string(cluster.port()),
                                      "--tsdb-dbname",
                                      dbname,
                                      "--tsdb-password-file",
                                      password_file().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return std::make_unique<ChildProcess>(argv);
    }

    // The values stored for a tag, in time order; none while the database is away.
    std::vector<Row> stored(const std::string& tag_name) {
        std::vector<Row> rows;
        try {
            auto conn = tsvault::open_connection(cluster.settings(dbname));
            const auto result = conn.exec(
                "SELECT v.value, (extract(epoch FROM v.time) * 1000000)::bigint, v.status"
                " FROM ts_value v JOIN ts_tag t USING (tag_id) WHERE t.tag_name = $1"
                " ORDER BY v.time",
                {tsvault::Param::text(tag_name)});
            for (int i = 0; i < result.rows(); ++i)
                rows.push_back(
                    {result.get_float8(i, 0), result.get_int8(i, 1), result.get_int8(i, 2)});
        } catch (const tsvault::Error&) {
            // No schema yet, or the cluster is stopped.
        }
        return rows;
    }

    // Waits until the tag's stored rows reach the value `at_least`.
    bool wait_for_stored(const std::string& tag_name, double at_least,
                         std::chrono::seconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto rows = stored(tag_name);
            if (!rows.empty() && rows.back().value >= at_least)
                return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    // Each step of the plant exactly once, at strictly increasing times, all Good.
    static void expect_every_step_once(const std::vector<Row>& rows) {
        for (std::size_t i = 1; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].value, rows[i - 1].value + 1) << "at row " << i;
            EXPECT_GT(rows[i].micros, rows[i - 1].micros) << "at row " << i;
            EXPECT_EQ(rows[i].status, 0) << "at row " << i;
        }
    }

    tsvault::test::TestCluster cluster;
    std::string dbname;
};

TEST_F(ArchiverTest, ArchivesUntilSigtermThenStoresWhatIsQueuedAndExitsWithZero) {
    Gateway gateway("5");
    auto model = start_model("SISO", gateway.model_port(), "T1");
    OpcClient observer(gateway.endpoint());
    observer.wait_for_group("T1");

    auto archiver = start_archiver({gateway.endpoint(), "T1"});
    const double start = observer.read({node_of("T1", "RunCount")})[0]["value"];
    ASSERT_TRUE(wait_for_stored("2:T1.RunCount", start + 10)) << archiver->stderr_text();
    const double before_stop = observer.read({node_of("T1", "RunCount")})[0]["value"];
    archiver->signal(SIGTERM);
    EXPECT_EQ(archiver->wait(20s), 0) << archiver->stderr_text();
    EXPECT_NE(archiver->stderr_text().find("SIGTERM"), std::string::npos);

    const auto rows = stored("2:T1.RunCount");
    ASSERT_FALSE(rows.empty());
    EXPECT_LE(rows.front().value, start + 1);
    EXPECT_GE(rows.back().value, before_stop);  // nothing published before the stop is lost
    expect_every_step_once(rows);
    // Every tag of the group is published at every step.
    EXPECT_EQ(stored("2:T1.CV1").size(), rows.size());

    // A plant that has gone: its last values turn stale, and are archived so, once.
    model->signal(SIGTERM);
    model->wait(10s);
    const auto gone = observer.wait_for(
        node_of("T1", "RunCount"), [](const nlohmann::json& v) { return v["status"] != "Good"; });
    ASSERT_EQ(gone["status"], "UncertainLastUsableValue");
    SetUp();  // a fresh database
    archiver = start_archiver({gateway.endpoint(), "T1"});
    ASSERT_TRUE(wait_for_stored("2:T1.RunCount", 0)) << archiver->stderr_text();
    std::this_thread::sleep_for(3s);
    archiver->signal(SIGINT);
    EXPECT_EQ(archiver->wait(20s), 0) << archiver->stderr_text();
    const auto stale = stored("2:T1.RunCount");
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(stale[0].status, uncertain_last_usable_value);
    EXPECT_EQ(stale[0].value, gone["value"].get<double>());
}

TEST_F(ArchiverTest, ABadCommandLineOrAServerThatIsNotThereEndsItWithOne) {
    struct Case {
        std::vector<std::string> arguments;
        std::string says;  // on standard output or standard error
    };
    const std::vector<Case> cases{
        {{"opc.tcp://127.0.0.1:1", "T1"}, "创建 source 失败"},
        {{"opc.tcp://127.0.0.1:1", "T1", "extra"}, "at most an endpoint and a node"},
        {{"--tsdb-port", "none", "opc.tcp://127.0.0.1:1"}, "--tsdb-port: not a port number: none"},
        {{"--no-such-option"}, "no-such-option"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        auto archiver = start_archiver(c.arguments);
        std::string out;
        while (auto line = archiver->read_line(20s))
            out += *line + "\n";
        EXPECT_EQ(archiver->wait(20s), 1);
        EXPECT_NE((out + archiver->stderr_text()).find(c.says), std::string::npos)
            << out << archiver->stderr_text();
    }
}

// The whole road: every step of the plant stored once, at the time stamp the gateway gave it,
// through a database outage and through a restart of the gateway. The gateway keeps its groups in
// a state folder, so the archiver finds its nodes again as soon as it has reconnected; the plant is
// held while the gateway is away and let go once the archiver is back, because a value published
// before a client has subscribed again reaches no subscriber.
TEST_F(ArchiverTest, EveryStepIsStoredOnceAtItsSourceTimeThroughAnOutageAndAGatewayRestart) {
    const auto state = cluster.folder() / ("opcgate-state-" + dbname);
    std::filesystem::create_directories(state);
    GatewayOptions options{.speed = "5", .extra_arguments = {"--state-dir", state.string()}};
    auto gateway = std::make_unique<Gateway>(options);
    options.model_port = gateway->model_port();
    options.opcua_port = gateway->opcua_port();
    const std::string endpoint = gateway->endpoint();
    auto model = start_model("SISO", options.model_port, "T1");
    auto observer = std::make_unique<OpcClient>(endpoint);
    observer->wait_for_group("T1");
    auto archiver = start_archiver({endpoint, "T1"});

    // The observer reads the run counter again and again: the source time stamp of each step it
    // happens to see is the one the archive must hold for that step.
    std::map<double, std::int64_t> observed_millis;
    const auto observe = [&] {
        const auto value = observer->read({node_of("T1", "RunCount")})[0];
        if (value["status"] == "Good" && value["sourceTimestamp"].is_string())
            observed_millis[value["value"].get<double>()] =
                iso_millis(value["sourceTimestamp"].get<std::string>());
    };
    const auto observe_for = [&](std::chrono::seconds duration) {
        const auto until = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < until) {
            observe();
            std::this_thread::sleep_for(50ms);
        }
    };

    // Steps before the archiver's subscription are not its to store.
    ASSERT_TRUE(wait_for_stored("2:T1.RunCount", 0)) << archiver->stderr_text();
    observe_for(10s);
    cluster.stop();
    observe_for(20s);
    cluster.start();
    observe_for(10s);
    // The gateway stops and comes back on the same ports with its groups waiting for their
    // models; once the archiver has stored that, the plant reconnects by itself.
    model->signal(SIGSTOP);
    gateway->process().signal(SIGTERM);
    ASSERT_TRUE(gateway->process().wait(20s)) << gateway->process().stderr_text();
    observer.reset();
    gateway = std::make_unique<Gateway>(options);
    const auto waiting_stored = [&] {
        for (const auto& row : stored("2:T1.RunCount"))
            if (row.status == bad_waiting_for_initial_data)
                return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!waiting_stored() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    model->signal(SIGCONT);
    ASSERT_TRUE(waiting_stored()) << "the archiver did not come back: " << archiver->stderr_text();
    observer = std::make_unique<OpcClient>(endpoint);
    observer->wait_for_group("T1");
    observe_for(20s);

    ASSERT_FALSE(observed_millis.empty());
    const double last_observed = observed_millis.rbegin()->first;
    ASSERT_TRUE(wait_for_stored("2:T1.RunCount", last_observed))
        << "stored up to "
        << (stored("2:T1.RunCount").empty() ? -1 : stored("2:T1.RunCount").back().value)
        << ", observed up to " << last_observed << "; " << archiver->stderr_text();
    archiver->signal(SIGTERM);
    EXPECT_EQ(archiver->wait(20s), 0) << archiver->stderr_text();

    // The value the gateway remembered is stored with its status, apart from the steps.
    std::vector<Row> rows;
    for (const auto& row : stored("2:T1.RunCount")) {
        if (row.status == 0)
            rows.push_back(row);
        else
            EXPECT_EQ(row.status, bad_waiting_for_initial_data) << "at value " << row.value;
    }
    ASSERT_FALSE(rows.empty());
    EXPECT_LE(rows.front().value, observed_millis.begin()->first);
    EXPECT_GE(rows.back().value, last_observed);
    expect_every_step_once(rows);
    std::map<double, std::int64_t> stored_micros;
    for (const auto& row : rows)
        stored_micros[row.value] = row.micros;
    for (const auto& [count, millis] : observed_millis) {
        ASSERT_TRUE(stored_micros.contains(count)) << "step " << count;
        // The observer sees whole milliseconds; the archive keeps microseconds.
        EXPECT_LE(std::abs(stored_micros[count] - millis * 1000), 1000) << "step " << count;
    }
}

}  // namespace
}  // namespace e2e
