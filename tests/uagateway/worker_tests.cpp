// The worker against a node-opcua server: what it announces, what it polls, what it refuses and
// how it ends.
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include "recorder.hpp"
#include "uagateway/opc_zeb_worker.hpp"
#include "zeb/node_server.hpp"

namespace uagateway::test {
namespace {

using namespace std::chrono_literals;
using zeb::test::NodeServer;

// Objects (ns 0, i=85) of the interop server holds folders, an object, arrays, scalars, an
// unreadable variable and a counter.
const QString objects_node = "85";

// Every test in the suite shares the one static server, so state changed on it, such as written
// values, carries over from test to test.
class WorkerTest : public testing::Test {
  protected:
    static void SetUpTestSuite() { server = new NodeServer({"--variables=5", "--tick=50"}); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static QString endpoint() { return QString::fromStdString(server->endpoint()); }

    // Pumping the event loop while waiting lets the worker's queued signals reach the Recorder
    // before and as the thread ends. Returns whether the worker finished within the timeout.
    static bool finish(OPCZEBWorker& worker, std::chrono::milliseconds timeout = 10s) {
        return Recorder::wait_for([&] { return worker.isFinished(); }, timeout);
    }

    static inline NodeServer* server = nullptr;
};

// Keeps emission order, so the result can be compared with an expected list as a whole.
QStringList ids(const std::vector<Emission>& emissions) {
    QStringList out;
    for (const auto& e : emissions)
        out << e.node_id;
    return out;
}

TEST_F(WorkerTest, AnnouncesReadableVariablesInBrowseOrderThenPollsThemEveryPass) {
    // Namespace 0 with identifier 85 selects the Objects folder; 100 is the period in milliseconds
    // between passes.
    OPCZEBWorker worker(endpoint(), 0, objects_node, 100);
    Recorder recorder(worker);
    testing::internal::CaptureStdout();
    worker.start();
    const QStringList expected{"2:Array.Double", "2:Array.Int32", "2:Int32", "2:Setpoint",
                               "2:Counter"};
    // Counter is the last of the five ids, so three reports of it mean at least three whole
    // passes.
    ASSERT_TRUE(Recorder::wait_for([&] { return recorder.count("2:Counter") >= 3; }));
    worker.stop();
    ASSERT_TRUE(finish(worker));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // Holds only the variables found below Objects; folders, the object and the unreadable
    // variable are absent.
    EXPECT_EQ(ids(recorder.discovered), expected);  // folders, objects, NotReadable skipped
    EXPECT_EQ(recorder.discovered[2].text, "Int32");
    // Every pass reports every node, in the order of the announcement.
    ASSERT_GE(recorder.changed.size(), 3u * expected.size());
    // With five ids reported in discovery order, pass after pass, data_changed number i belongs to
    // expected id i mod 5.
    for (std::size_t i = 0; i < recorder.changed.size(); ++i)
        EXPECT_EQ(recorder.changed[i].node_id, expected[static_cast<int>(i % 5)]);
    EXPECT_EQ(recorder.latest("2:Int32"), "42");
    // Arrays show as their element texts, separated by a comma and a blank, in brackets.
    EXPECT_EQ(recorder.latest("2:Array.Int32"), "[-1, 0, 1, 2147483647]");
    EXPECT_EQ(worker.tag_map.size(), 5u);
    // The record the worker subscribes with holds the OPC UA built-in type id (6 for Int32) and
    // the tag name without the namespace prefix.
    EXPECT_EQ(worker.tag_map.find("2:Int32")->data_type, 6);
    EXPECT_EQ(worker.tag_map.find("2:Int32")->tag_name, "Int32");
}

TEST_F(WorkerTest, ShowsEachBuiltInTypeInItsTextForm) {
    OPCZEBWorker worker(endpoint(), 2, "Scalars", 100);
    Recorder recorder(worker);
    worker.start();
    ASSERT_TRUE(Recorder::wait_for([&] { return recorder.count("2:Scalars.Double") >= 1; }));
    worker.stop();
    ASSERT_TRUE(finish(worker));
    // Only part of the 23 announced scalars is checked below.
    EXPECT_EQ(recorder.discovered.size(), 23u);
    const std::vector<std::pair<QString, QString>> cases{
        {"Boolean", "True"},
        {"SByte", "-100"},
        {"UInt32", "4000000000"},
        {"Int64", "-8589934591"},  // as node-opcua's own client reads it back
        {"UInt64", "1311768467463790320"},
        {"Float", "1.5"},
        {"Double", "3.141592653589793"},
        {"String", QString::fromUtf8("grüße")},
        {"LocalizedText", "Hello"},
        {"XmlElement", "<a>b</a>"},
        {"StatusCode", "BadTypeMismatch"},
    };
    for (const auto& [name, text] : cases)
        EXPECT_EQ(recorder.latest("2:Scalars." + name), text) << name.toStdString();
}

// Device holds a method beside Serial, and only the variable is announced.
TEST_F(WorkerTest, SkipsMethodsBelowAnObject) {
    OPCZEBWorker worker(endpoint(), 2, "Device", 100);
    Recorder recorder(worker);
    worker.start();
    ASSERT_TRUE(Recorder::wait_for([&] { return !recorder.changed.empty(); }));
    worker.stop();
    ASSERT_TRUE(finish(worker));
    ASSERT_EQ(ids(recorder.discovered), QStringList{"2:Device.Serial"});
    EXPECT_EQ(recorder.discovered[0].text, "Serial");
    EXPECT_EQ(recorder.latest("2:Device.Serial"), "SN-0001");
}

TEST_F(WorkerTest, AParentWithoutVariablesPollsNothingAndEndsCleanly) {
    // Setpoint has no children, so browsing finds nothing to poll. The worker must still idle
    // until stop, print nothing and hold no handles.
    OPCZEBWorker worker(endpoint(), 2, "Setpoint", 50);
    Recorder recorder(worker);
    testing::internal::CaptureStdout();
    worker.start();
    std::this_thread::sleep_for(300ms);
    worker.stop();
    ASSERT_TRUE(finish(worker));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(recorder.discovered.empty());
    EXPECT_TRUE(recorder.changed.empty());
    EXPECT_TRUE(worker.handle_map.empty());
}

struct FailureCase {
    const char* name;
    std::function<QString()> endpoint;
    QString parent;
    // Runs on the worker thread at the first announcement, before the group is made.
    std::function<void(OPCZEBWorker&)> on_first_node;
    const char* message;
};

// Each case drives the worker into one failure. It must print exactly its line, end by itself
// without stop, and afterwards refuse writes.
TEST_F(WorkerTest, EachFailureWritesItsOneLineAndReleasesTheLibrary) {
    // Declared before the cases so that the lambdas capturing it by reference outlive them. The
    // server it holds is destroyed at the end of the test.
    std::unique_ptr<NodeServer> doomed;  // killed mid-run by one case
    const std::vector<FailureCase> cases{
        {"unreachable",
         [] { return QString("opc.tcp://127.0.0.1:1"); },
         "85",
         {},
         "创建 source 失败\n"},
        {"unparsable", [] { return QString("not an endpoint"); }, "85", {}, "创建 source 失败\n"},
        {"unknown parent", endpoint, "NoSuchNode", {}, "浏览 source 失败\n"},
        {"group refused", endpoint, "Device",
         [](OPCZEBWorker& w) { w.zeb->destroy_source(w.source); }, "创建 group 失败\n"},
        {"server gone before subscribing",
         [&] {
             // The extra server starts only when this case's endpoint is asked for, inside the
             // loop.
             doomed = std::make_unique<NodeServer>(std::vector<std::string>{"--variables=1"});
             return QString::fromStdString(doomed->endpoint());
         },
         "Device", [&](OPCZEBWorker&) { doomed->kill(); }, "订阅 group 失败\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OPCZEBWorker worker(c.endpoint(), 2, c.parent, 100);
        Recorder recorder(worker);
        // A direct connection runs the hook synchronously on the worker thread while the first
        // node_discovered is emitted. So the source is destroyed, or the server killed, before the
        // worker goes on.
        if (c.on_first_node) {
            QObject::connect(
                &worker, &OPCZEBWorker::node_discovered, &worker,
                [&worker, hook = c.on_first_node, done = false](const QString&,
                                                                const QString&) mutable {
                    // std::exchange returns the old flag and sets it, so the hook runs only on the
                    // first announcement. The flag lives in the mutable lambda's own copy.
                    if (!std::exchange(done, true))
                        hook(worker);
                },
                Qt::DirectConnection);
        }
        testing::internal::CaptureStdout();
        const auto started = std::chrono::steady_clock::now();
        worker.start();
        // Waiting up to 20 s keeps a slow ending from aborting the case; the next check then
        // requires it to take under 10 s.
        ASSERT_TRUE(finish(worker, 20s));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        // The condition never holds, so this pumps events for 50 ms and delivers any queued
        // data_changed before the emptiness check.
        Recorder::wait_for([] { return false; }, 50ms);
        EXPECT_TRUE(recorder.changed.empty());
        // Released: a later write is refused without reaching the library.
        testing::internal::CaptureStdout();
        // Output is read right after emit, so the refusal must be printed before emit returns.
        emit worker.write_request("2:Device.Serial", "1");
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "写入失败，连接已释放: 2:Device.Serial\n");
    }
}

struct WriteCase {
    QString node_id;
    QVariant value;
    QString output;          // what the worker prints
    QString expected_value;  // what a later poll shows for the node, empty when not checked
};

// What write_failed reported for a request: the refusal line without its newline, or the status
// the library answered with; empty when the write went through.
QString failure_reported(const WriteCase& c) {
    // The one case where the worker prints nothing yet reports a failure: the library refuses 2.5
    // for an Int32, and the reason carries the status name.
    if (c.node_id == "2:Int32" && c.value.toString() == "2.5")
        return "refused: BadTypeMismatch";
    QString line = c.output;
    // Only a trailing newline is cut. Empty output stays empty, which means no failure is
    // expected.
    line.chop(line.endsWith('\n') ? 1 : 0);
    return line;
}

TEST_F(WorkerTest, WriteRequestsConvertCheckAndWrite) {
    OPCZEBWorker worker(endpoint(), 0, objects_node, 50);
    Recorder recorder(worker);
    testing::internal::CaptureStdout();
    // Before start nothing is subscribed, so every id is unknown, and the line is printed before
    // emit returns.
    emit worker.write_request("2:Setpoint", "1");  // before subscribing: no such node yet
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "未知节点: 2:Setpoint\n");

    worker.start();
    ASSERT_TRUE(Recorder::wait_for([&] { return recorder.count("2:Setpoint") >= 1; }));
    const std::vector<WriteCase> cases{
        {"2:Setpoint", " 3.5 ", "", "3.5"},
        {"2:Setpoint", "1e3", "", "1000.0"},
        {"2:Setpoint", "abc", "写入失败，无法转换为浮点数: abc\n", "1000.0"},
        {"2:Setpoint", "", "写入失败，无法转换为浮点数: \n", "1000.0"},
        {"2:Setpoint", "1e999", "写入失败，无法转换为浮点数: 1e999\n", "1000.0"},
        {"2:Setpoint", " nan", "写入失败，无法转换为浮点数:  nan\n", "1000.0"},
        {"2:Setpoint", std::numeric_limits<double>::infinity(), "写入失败，无法转换为浮点数: inf\n",
         "1000.0"},
        {"2:Setpoint", -2, "", "-2.0"},
        {"2:Nope", "1", "未知节点: 2:Nope\n", ""},
        {"3:Setpoint", "1", "未知节点: 3:Setpoint\n", ""},
        {"2:Int32", "2.5", "", "42"},  // not whole: refused by the library, no line
        {"2:Int32", "7", "", "7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.node_id + " <- '" + c.value.toString() + "'").toStdString());
        QStringList failures;  // node id and reason of each, in turn
        // Without a context object the lambda runs in the emitting thread, so failures is complete
        // once emit returns.
        const auto watch = QObject::connect(
            &worker, &OPCZEBWorker::write_failed,
            [&](const QString& node_id, const QString& reason) { failures << node_id << reason; });
        testing::internal::CaptureStdout();
        emit worker.write_request(c.node_id, c.value);
        EXPECT_EQ(QString::fromStdString(testing::internal::GetCapturedStdout()), c.output);
        const QString failure = failure_reported(c);
        // failures is local to this iteration, so the connection must go before it leaves scope.
        QObject::disconnect(watch);
        const QStringList expected_failures =
            failure.isEmpty() ? QStringList() : QStringList{c.node_id, failure};
        EXPECT_EQ(failures, expected_failures);
        if (c.expected_value.isEmpty())
            continue;
        // Two fresh passes after the write: the second certainly read the written value.
        const auto seen = recorder.count(c.node_id);
        // Refused writes also wait here, and the value they expect is the last accepted one, so
        // the poll proves nothing reached the node.
        ASSERT_TRUE(Recorder::wait_for([&] { return recorder.count(c.node_id) >= seen + 3; }));
        EXPECT_EQ(recorder.latest(c.node_id), c.expected_value);
    }
    worker.stop();
    ASSERT_TRUE(finish(worker));
}

// With a 1000 ms period, stopping right after the first Counter report lands in the sleep. A count
// still at 1 afterwards shows that no further pass ran.
TEST_F(WorkerTest, StopDuringTheSleepEndsBeforeAnotherPass) {
    OPCZEBWorker worker(endpoint(), 0, objects_node, 1000);
    Recorder recorder(worker);
    worker.start();
    ASSERT_TRUE(Recorder::wait_for([&] { return recorder.count("2:Counter") == 1; }));
    worker.stop();  // the first pass has ended: the worker sleeps
    ASSERT_TRUE(finish(worker, 5s));
    Recorder::wait_for([] { return false; }, 50ms);
    EXPECT_EQ(recorder.count("2:Counter"), 1u);
    testing::internal::CaptureStdout();
    emit worker.write_request("2:Setpoint", "1");
    // Once finished, the worker refuses writes with the released-connection line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "写入失败，连接已释放: 2:Setpoint\n");
}

TEST_F(WorkerTest, PassesFollowThePeriodAndZeroMeansNoSleep) {
    for (const int period : {0, 200}) {
        SCOPED_TRACE(period);
        OPCZEBWorker worker(endpoint(), 0, objects_node, period);
        Recorder recorder(worker);
        worker.start();
        ASSERT_TRUE(Recorder::wait_for([&] { return recorder.count("2:Counter") >= 6; }));
        worker.stop();
        ASSERT_TRUE(finish(worker));
        std::vector<std::chrono::steady_clock::time_point> times;
        for (const auto& e : recorder.changed)
            if (e.node_id == "2:Counter")
                times.push_back(e.at);
        // Six Counter reports span five intervals. At 200 ms each they take at least 5 × 180 ms,
        // allowing a 10% timing margin. Without a sleep they must take less than that.
        const auto span = times[5] - times[0];
        if (period == 0)
            EXPECT_LT(span, 5 * 200ms);
        else
            EXPECT_GE(span, 5 * 180ms);  // never faster than the period
    }
}

// Polling runs with period 0 on the worker thread while the test thread emits 100 writes, so write
// handling and passes overlap.
TEST_F(WorkerTest, WritesFromTheWindowThreadWhilePollingWithoutPause) {
    OPCZEBWorker worker(endpoint(), 0, objects_node, 0);
    Recorder recorder(worker);
    worker.start();
    // Waiting for a Setpoint report ensures the subscription exists before writing.
    ASSERT_TRUE(Recorder::wait_for([&] { return recorder.count("2:Setpoint") >= 1; }));
    for (int i = 1; i <= 100; ++i)
        emit worker.write_request("2:Setpoint", i);
    // The last write wins once its data change has come back through the subscription.
    EXPECT_TRUE(Recorder::wait_for([&] { return recorder.latest("2:Setpoint") == "100.0"; }))
        << recorder.latest("2:Setpoint").toStdString();
    worker.stop();
    ASSERT_TRUE(finish(worker));
}

// Destroying the worker while it polls must stop it; the test fails if the destruction aborts or
// never returns.
TEST_F(WorkerTest, DestroyingARunningWorkerStopsIt) {
    auto worker = std::make_unique<OPCZEBWorker>(endpoint(), 0, objects_node, 100);
    Recorder recorder(*worker);
    worker->start();
    ASSERT_TRUE(Recorder::wait_for([&] { return !recorder.changed.empty(); }));
    worker.reset();
}

// Last of the suite: the restarted server starts from its initial values again.
TEST_F(WorkerTest, ValuesResumeAfterTheServerRestartsWithoutAMessage) {
    OPCZEBWorker worker(endpoint(), 0, objects_node, 200);
    Recorder recorder(worker);
    testing::internal::CaptureStdout();
    worker.start();
    ASSERT_TRUE(Recorder::wait_for([&] { return recorder.count("2:Counter") >= 2; }));
    // The events keep flowing on this thread while another one restarts the server.
    std::atomic<bool> restarted{false};
    std::chrono::steady_clock::time_point back;
    // back is written before the atomic store of restarted. A true load on the main thread
    // therefore guarantees that it sees back's value.
    std::thread restarter([&] {
        server->restart(500);
        back = std::chrono::steady_clock::now();
        restarted = true;
    });
    // Values flow again by themselves: the counter moves on after the server is back.
    const bool resumed = Recorder::wait_for(
        [&] {
            // Counter reports count only once restart has returned and back is set.
            if (!restarted)
                return false;
            QString first;
            for (const auto& e : recorder.changed) {
                // Reports in the first 50 ms after the return are ignored. Since the counter
                // starts again from its initial value, a change from the first later value, rather
                // than a rise, shows it ticks.
                if (e.node_id != "2:Counter" || e.at < back + 50ms)
                    continue;
                if (first.isEmpty())
                    first = e.text;
                if (e.text != first)
                    return true;
            }
            return false;
        },
        20s);
    // Joined before the assertion can return, so the thread is never destroyed while joinable,
    // which would call std::terminate.
    restarter.join();
    ASSERT_TRUE(resumed);
    worker.stop();
    ASSERT_TRUE(Recorder::wait_for([&] { return worker.isFinished(); }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // During the outage (the 500 ms pause and the server's start) the failed reads were
    // skipped: no pass reported stale values meanwhile.
    bool gap = false;
    // With a 200 ms period, passes are normally about 200 ms apart. A spacing above 600 ms shows
    // that reports stopped during the outage.
    for (std::size_t i = 1; i < recorder.changed.size(); ++i)
        gap = gap || recorder.changed[i].at - recorder.changed[i - 1].at > 600ms;
    EXPECT_TRUE(gap);
}

}  // namespace
}  // namespace uagateway::test
