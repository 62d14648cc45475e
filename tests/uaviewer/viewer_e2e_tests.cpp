// The viewer window against a running workbench: a throwaway PostgreSQL cluster, opcgate and the
// SISO plant program publishing its group T1. The window runs in this process, exactly as the
// viewer program runs it, with its archive pointed at the throwaway cluster.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <QApplication>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QRegularExpression>
#include <QTimer>
#include <csignal>

#include "SISO/siso.hpp"
#include "archive_settings.hpp"
#include "child_process.hpp"
#include "closed_port.hpp"
#include "opcua/client.hpp"
#include "tsvault/test_cluster.hpp"
#include "uaviewer/trend_export.hpp"
#include "uaviewer/trend_pane.hpp"
#include "uaviewer/ua_table_window.hpp"
#include "zeb/zeb_library.hpp"

namespace {

using namespace std::chrono_literals;
using uaviewer::UATableWindow;

// Keeps the main thread's event loop turning (the worker's signals arrive through it) until
// accept holds or timeout_ms has passed; returns whether it held.
bool spin_until(const std::function<bool()>& accept, int timeout_ms = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!accept()) {
        if (clock.elapsed() > timeout_ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The browse below the group's folder finds the plant's tags once the plant has registered.
bool group_appears(const std::string& endpoint, const std::string& group) {
    zeb::ZEBLibrary zeb;
    zeb.set_log_level(zeb::ZEB_LOG_LEVEL::ZEB_LOG_LEVEL_NONE);
    const auto source = zeb.create_source(0, endpoint, 100, 1);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool found = false;
    while (!found && source != zeb::ZEB_INVALID_HANDLE &&
           std::chrono::steady_clock::now() < deadline) {
        auto [rst, items] = zeb.browse_source(source, 1000, 2, group);
        found = rst >= 0 && !items.empty();
        if (!found)
            std::this_thread::sleep_for(50ms);
    }
    zeb.destroy();
    return found;
}

// The value shown in window's row of tag `name` ("T1.CV1"); empty when there is no such row.
QString value_in(const UATableWindow& window, const QString& name) {
    for (int row = 0; row < window.table_widget->rowCount(); ++row)
        if (window.table_widget->item(row, 0)->text() == name)
            return window.table_widget->item(row, 1)->text();
    return {};
}

// opcgate on the given ports ("0": any free one), known by its endpoint and model port.
struct Gateway {
    std::unique_ptr<e2e::ChildProcess> process;
    std::string endpoint;
    std::string opcua_port;
    std::string model_port;

    explicit Gateway(const std::string& opcua_port_wanted = "0",
                     const std::string& model_port_wanted = "0") {
        process = std::make_unique<e2e::ChildProcess>(
            std::vector<std::string>{OPCGATE_PATH, "--opcua-port", opcua_port_wanted,
                                     "--model-port", model_port_wanted, "--speed", "10"});
        const auto banner = process->read_line(20s);
        if (!banner)
            throw std::runtime_error("opcgate did not start: " + process->stderr_text());
        std::smatch found;
        static const std::regex pattern(
            R"((opc\.tcp://[0-9.]+:([0-9]+)).*model port [0-9.]+:([0-9]+))");
        if (!std::regex_search(*banner, found, pattern))
            throw std::runtime_error("unexpected opcgate banner: " + *banner);
        endpoint = found[1];
        opcua_port = found[2];
        model_port = found[3];
    }

    // The SISO plant publishing its group T1 here, once its group is browsable.
    std::unique_ptr<e2e::ChildProcess> start_plant() const {
        auto plant = std::make_unique<e2e::ChildProcess>(
            std::vector<std::string>{SISO_PATH, "--port", model_port, "--group", "T1"});
        if (!group_appears(endpoint, "T1"))
            throw std::runtime_error("the plant's group T1 did not appear: " +
                                     process->stderr_text() + plant->stderr_text());
        return plant;
    }
};

// The running workbench, shared by the tests of this program: starting it takes seconds.
struct Workbench {
    tsvault::test::TestCluster cluster;
    std::string dbname = cluster.create_database("viewer");
    Gateway gateway;
    std::unique_ptr<e2e::ChildProcess> plant = gateway.start_plant();
    std::string endpoint = gateway.endpoint;
};

// A window under test and what it shows.
class WindowTest : public ::testing::Test {
  protected:
    // Every tag of the plant has a row and no row still waits for its first value.
    bool rows_filled() const {
        const int rows = window.table_widget->rowCount();
        if (rows < static_cast<int>(siso::tables().sim_ini_dict.size()))
            return false;
        for (int row = 0; row < rows; ++row)
            if (value_of_row(row) == "-")
                return false;
        return true;
    }

    QString value_of_row(int row) const {
        const QTableWidgetItem* item = window.table_widget->item(row, 1);
        return item ? item->text() : QString();
    }

    int row_of(const QString& name) const {
        for (int row = 0; row < window.table_widget->rowCount(); ++row)
            if (window.table_widget->item(row, 0)->text() == name)
                return row;
        return -1;
    }

    QString value_of(const QString& name) const { return value_of_row(row_of(name)); }

    QString connection() const { return window.status_line->connection_text(); }

    // Answers the next "Modify Value" dialog with text.
    static void answer_dialog(const QString& text) {
        QTimer::singleShot(50, [text] {
            auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            dialog->setTextValue(text);
            dialog->accept();
        });
    }

    UATableWindow window;
};

class ViewerOnTheWorkbench : public WindowTest {
  protected:
    static void SetUpTestSuite() { workbench = new Workbench; }
    static void TearDownTestSuite() {
        delete workbench;
        workbench = nullptr;
    }

    void SetUp() override {
        window.tsdb_cfg = uaviewer::test::archive_settings(workbench->cluster, workbench->dbname);
        window.show();
        window.start_opcua(QString::fromStdString(workbench->endpoint), 2, "T1", 200);
        ASSERT_TRUE(spin_until([&] { return rows_filled(); }))
            << window.table_widget->rowCount() << " rows after 20 s";
    }

    static Workbench* workbench;
};

Workbench* ViewerOnTheWorkbench::workbench = nullptr;

TEST_F(ViewerOnTheWorkbench, RowsFollowThePlantsTagsInOrderWithLiveValues) {
    std::vector<QString> expected;
    for (const auto& entry : siso::tables().sim_ini_dict)
        expected.push_back(QString::fromStdString("T1." + entry.tag));
    std::vector<QString> shown;
    for (int row = 0; row < window.table_widget->rowCount(); ++row)
        shown.push_back(window.table_widget->item(row, 0)->text());
    EXPECT_EQ(shown, expected);

    // Values are the plant's: the noise-free steady state of the initial table.
    EXPECT_EQ(value_of("T1.MV1_HI"), "100.0");
    EXPECT_EQ(value_of("T1.SP1"), "31.0");

    const double first_count = value_of("T1.RunCount").toDouble();
    EXPECT_TRUE(spin_until([&] { return value_of("T1.RunCount").toDouble() >= first_count + 5; }))
        << "RunCount stayed at " << value_of("T1.RunCount").toStdString();
}

// A write typed into the dialog changes the open-loop input; the plant's open-loop output
// follows after its dead time of 17 steps, which only the model itself can bring about.
TEST_F(ViewerOnTheWorkbench, DialogWriteReachesThePlant) {
    const int row = row_of("T1.OPEN_MV1");
    ASSERT_GE(row, 0);
    const QString open_mv1_before = value_of("T1.OPEN_MV1");  // 29.0 on a fresh plant
    const double open_cv1_before = value_of("T1.OPEN_CV1").toDouble();
    const double open_mv1_wanted = open_mv1_before.toDouble() + 1;
    QString label;
    QTimer::singleShot(50, [&] {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        label = dialog->labelText();
        dialog->setTextValue(QStringLiteral(" %1 ").arg(open_mv1_wanted));
        dialog->accept();
    });
    window.on_cell_double_clicked(row, 1);
    EXPECT_EQ(label, "T1.OPEN_MV1: new value (current " + open_mv1_before + ")");

    EXPECT_TRUE(spin_until([&] { return value_of("T1.OPEN_MV1").toDouble() == open_mv1_wanted; }))
        << value_of("T1.OPEN_MV1").toStdString();
    EXPECT_TRUE(spin_until([&] {
        return value_of("T1.OPEN_CV1").toDouble() > open_cv1_before + 0.5;
    })) << "OPEN_CV1 stayed at "
        << value_of("T1.OPEN_CV1").toStdString();
}

TEST_F(ViewerOnTheWorkbench, ClosingStopsTheWorkerAndTheArchiveHoldsThePolledValues) {
    const double count_seen = value_of("T1.RunCount").toDouble();
    ASSERT_TRUE(spin_until([&] { return value_of("T1.RunCount").toDouble() >= count_seen + 3; }));

    EXPECT_TRUE(window.close());
    EXPECT_TRUE(window.worker->isFinished());
    EXPECT_FALSE(window.worker->_running);
    // The worker's last pass may still be on its way to the table.
    QApplication::processEvents();

    // The archive's tags are the node ids the window shows, each with rows of values.
    std::map<std::string, std::pair<long, double>> archived;  // tag: rows, latest value
    tsvault::Connection conn =
        tsvault::open_connection(workbench->cluster.settings(workbench->dbname));
    const tsvault::Result result = conn.exec(
        "SELECT t.tag_name, count(v.value),"
        " (SELECT value FROM ts_value w WHERE w.tag_id = t.tag_id ORDER BY time DESC LIMIT 1)"
        " FROM ts_tag t LEFT JOIN ts_value v USING (tag_id) GROUP BY t.tag_id, t.tag_name");
    for (int row = 0; row < result.rows(); ++row)
        archived[std::string(result.get(row, 0))] = {
            result.get_int8(row, 1), result.is_null(row, 2) ? 0.0 : result.get_float8(row, 2)};
    for (const auto& entry : siso::tables().sim_ini_dict) {
        const std::string tag = "2:T1." + entry.tag;
        ASSERT_TRUE(archived.contains(tag)) << tag;
        EXPECT_GE(archived[tag].first, 3) << tag;
    }
    // The last pass shown is stored too, and what the plant published after it until the worker
    // stopped: closing waits for the archive.
    EXPECT_GE(archived["2:T1.RunCount"].second, value_of("T1.RunCount").toDouble());
    EXPECT_EQ(archived["2:T1.MV1_HI"].second, 100.0);
}

// A write the server refuses (the plant's output is not writable) is named in the status line
// with the status the server answered; the title and the line name the server and node.
TEST_F(ViewerOnTheWorkbench, ARefusedWriteIsShownWithItsStatus) {
    const QString endpoint = QString::fromStdString(workbench->endpoint);
    EXPECT_EQ(window.windowTitle(), "OPC UA Viewer - " + endpoint + " 2:T1");
    EXPECT_EQ(window.status_line->target_text(), endpoint + "  2:T1");
    EXPECT_TRUE(spin_until([&] { return connection() == "connected"; }))
        << connection().toStdString();

    answer_dialog(QStringLiteral("5"));
    window.on_cell_double_clicked(row_of("T1.CV1"), 1);
    const QString shown = window.status_line->write_failure_text();
    EXPECT_TRUE(
        QRegularExpression(R"(^last failed write \(\d\d:\d\d:\d\d\) 2:T1\.CV1: refused: Bad\w+$)")
            .match(shown)
            .hasMatch())
        << shown.toStdString();
}

// The tests below each run a gateway of their own, which they stop or start, without an archive.
class ViewerStatus : public WindowTest {
  protected:
    void SetUp() override {
        window.tsdb_cfg = {};
        window.retry_interval_ms = 500;
        window.show();
    }

    bool greyed(const QString& name) const {
        const QTableWidgetItem* item = window.table_widget->item(row_of(name), 1);
        return item && item->data(Qt::ForegroundRole).isValid() && item->font().italic();
    }

    QString tooltip(const QString& name) const {
        const QTableWidgetItem* item = window.table_widget->item(row_of(name), 1);
        return item ? item->toolTip() : QString();
    }
};

// The gateway marks a killed plant's values as last usable: the window greys them and names the
// status and the time of the last value in each tooltip.
TEST_F(ViewerStatus, AKilledPlantsValuesAreGreyedWithTheirStatus) {
    Gateway gateway;
    auto plant = gateway.start_plant();
    window.start_opcua(QString::fromStdString(gateway.endpoint), 2, "T1", 200);
    ASSERT_TRUE(spin_until([&] { return rows_filled() && !tooltip("T1.CV1").isEmpty(); }));
    EXPECT_FALSE(greyed("T1.CV1"));
    const QRegularExpression good(R"(^Good, source time \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)");
    EXPECT_TRUE(good.match(tooltip("T1.CV1")).hasMatch()) << tooltip("T1.CV1").toStdString();

    plant->signal(SIGKILL);
    ASSERT_TRUE(plant->wait(20s));
    EXPECT_TRUE(spin_until([&] {
        for (int row = 0; row < window.table_widget->rowCount(); ++row)
            if (!greyed(window.table_widget->item(row, 0)->text()))
                return false;
        return true;
    }));
    EXPECT_TRUE(tooltip("T1.CV1").startsWith("UncertainLastUsableValue, source time 20"))
        << tooltip("T1.CV1").toStdString();
    // The server itself is still there.
    EXPECT_EQ(connection(), "connected");
}

// A gateway that goes away and comes back on its port: the status line follows.
TEST_F(ViewerStatus, StatusLineFollowsAGatewayRestart) {
    auto gateway = std::make_unique<Gateway>();
    auto plant = gateway->start_plant();
    window.start_opcua(QString::fromStdString(gateway->endpoint), 2, "T1", 200);
    ASSERT_TRUE(spin_until([&] { return rows_filled() && connection() == "connected"; }))
        << connection().toStdString();

    const std::string opcua_port = gateway->opcua_port;
    const std::string model_port = gateway->model_port;
    gateway->process->signal(SIGTERM);
    ASSERT_TRUE(gateway->process->wait(20s));
    gateway.reset();
    const QRegularExpression reconnecting(R"(^reconnecting since \d\d:\d\d:\d\d$)");
    EXPECT_TRUE(spin_until([&] { return reconnecting.match(connection()).hasMatch(); }))
        << connection().toStdString();

    gateway = std::make_unique<Gateway>(opcua_port, model_port);
    EXPECT_TRUE(spin_until([&] { return connection() == "connected"; }, 40000))
        << connection().toStdString();
}

// An endpoint nobody serves yet and a node that does not exist yet: each failure is shown, and the
// window connects once the gateway and then the plant are there.
TEST_F(ViewerStatus, AMissingServerOrNodeIsShownUntilItAppears) {
    const std::string port = std::to_string(uaviewer::test::closed_port());
    const QString endpoint = QString::fromStdString("opc.tcp://127.0.0.1:" + port);
    window.start_opcua(endpoint, 2, "T1", 200);
    EXPECT_TRUE(spin_until([&] { return connection() == "failed: cannot reach " + endpoint; }))
        << connection().toStdString();

    Gateway gateway(port);
    EXPECT_TRUE(spin_until([&] { return connection() == "failed: cannot browse node 2:T1"; }))
        << connection().toStdString();

    auto plant = gateway.start_plant();
    EXPECT_TRUE(spin_until([&] { return rows_filled() && connection() == "connected"; }, 40000))
        << connection().toStdString();
}

// A fresh plant of its own group, at rest, gets a step on its open loop's input; the trend opened
// afterwards is back-filled from the archive. Its points are the archived values exactly, and
// they show the plant: no move for the dead time of 17 steps, then the first-order lag of gain
// 3.8 and time constant 30 steps, to the last digit. The steps are counted with RunCount, which
// the plant publishes with every step.
TEST_F(ViewerOnTheWorkbench, TrendBackFilledFromTheArchiveShowsTheOpenLoopStepResponse) {
    e2e::ChildProcess plant({SISO_PATH, "--port", workbench->gateway.model_port, "--group", "T7"});
    ASSERT_TRUE(group_appears(workbench->endpoint, "T7")) << plant.stderr_text();
    UATableWindow viewer;
    viewer.tsdb_cfg = window.tsdb_cfg;
    viewer.start_opcua(QString::fromStdString(workbench->endpoint), 2, "T7", 200);
    ASSERT_TRUE(spin_until([&] { return value_in(viewer, "T7.RunCount").toDouble() >= 5; }));

    constexpr double step = 2.0;  // OPEN_MV1 from 29 to 31
    emit viewer.worker->write_request("2:T7.OPEN_MV1", QString::number(29 + step));
    // 120 steps after the step the response stands at 31 + 7.6 (1 - e^(-103/30)) = 38.35.
    ASSERT_TRUE(
        spin_until([&] { return value_in(viewer, "T7.OPEN_CV1").toDouble() > 38.3; }, 60000))
        << value_in(viewer, "T7.OPEN_CV1").toStdString();
    // The worker stops with the window and stores what it has collected before it ends.
    viewer.close();

    const QString mv = "2:T7.OPEN_MV1", cv = "2:T7.OPEN_CV1", count = "2:T7.RunCount";
    uaviewer::TrendPane* pane = viewer.open_trend({mv, cv, count});
    ASSERT_TRUE(spin_until([&] { return pane->history_done(); }));
    EXPECT_EQ(pane->history_error(), "");
    pane->set_time_window(std::chrono::minutes(1));  // a pixel column for less than a step

    // The trend's points are the archive's, value and status exactly, time to the millisecond.
    tsvault::Connection conn =
        tsvault::open_connection(workbench->cluster.settings(workbench->dbname));
    const auto [from, to] = pane->visible_span();
    for (const QString& tag : {mv, cv, count}) {
        SCOPED_TRACE(tag.toStdString());
        const auto trended = pane->store().points(tag);
        const auto archived = tsvault::read_tsdata(conn, tag.toStdString(), from, to);
        ASSERT_EQ(trended.size(), archived.size());
        ASSERT_GT(trended.size(), 120u);
        for (std::size_t i = 0; i < archived.size(); ++i) {
            ASSERT_EQ(trended[i].time,
                      std::chrono::floor<std::chrono::milliseconds>(archived[i].time));
            ASSERT_EQ(trended[i].value, archived[i].value) << "at " << i;
            ASSERT_EQ(trended[i].status, archived[i].status) << "at " << i;
        }
        // What is drawn is what is stored: fewer points than pixel columns, nothing thinned.
        ASSERT_EQ(pane->drawn_points(tag).size(), static_cast<int>(trended.size()));
    }

    // The step count of every time stamp; the plant publishes all its tags of a step together.
    std::map<tsvault::Timestamp, double> step_at;
    for (const tsvault::TsPoint& point : pane->store().points(count))
        step_at[point.time] = point.value;
    // The written value shows first at the time of the write, then with every step that used it.
    const auto mv_points = pane->store().points(mv);
    const auto first_moved =
        std::find_if(mv_points.begin(), mv_points.end(), [&](const tsvault::TsPoint& p) {
            return p.value == 29 + step && step_at.contains(p.time);
        });
    ASSERT_NE(first_moved, mv_points.end());
    const double step_count = step_at[first_moved->time];  // the first step with the new input
    int before = 0, dead = 0, rising = 0;
    for (const tsvault::TsPoint& point : pane->store().points(cv)) {
        ASSERT_TRUE(step_at.contains(point.time));
        const double m = step_at[point.time] - step_count + 1;  // steps since the input moved
        const double expected = m <= 17 ? 31.0 : 31 + 3.8 * step * (1 - std::exp(-(m - 17) / 30));
        ASSERT_NEAR(point.value, expected, 1e-9) << "step " << m;
        (m < 1 ? before : m <= 17 ? dead : rising) += 1;
    }
    EXPECT_GE(before, 3);
    EXPECT_EQ(dead, 17);  // every step of the dead time is in the trend
    EXPECT_GE(rising, 90);

    // The picture for the documentation, when asked for: the input and the response.
    const QString picture = qEnvironmentVariable("UAVIEWER_TREND_PICTURE");
    if (!picture.isEmpty()) {
        uaviewer::TrendPane* shown = viewer.open_trend({mv, cv});
        ASSERT_TRUE(spin_until([&] { return shown->history_done(); }));
        shown->resize(900, 500);
        const auto moved = pane->store().points(cv);
        shown->zoom_to(first_moved->time - std::chrono::seconds(3), moved.back().time);
        QApplication::processEvents();
        uaviewer::write_png(*shown, picture);
    }
}

// A server's history value as the trend keeps it: the time to the millisecond.
tsvault::TsPoint trended_point(const opcua::DataValue& value) {
    const auto time = std::chrono::floor<std::chrono::milliseconds>(
        std::chrono::nanoseconds(value.source_timestamp.to_unix_nanoseconds()));
    return {.time = tsvault::Timestamp(time),
            .value = opcua::numeric_value(value.value).value_or(std::nan("")),
            .status = value.status.code};
}

// With no archive the trend opened after some steps is back-filled from the gateway's own
// history: its points up to the opening are exactly what HistoryRead gives (value, status, time
// to the millisecond), and the live values that follow meet them without a duplicate, each of them
// one the server's history holds too.
TEST_F(ViewerOnTheWorkbench, TrendWithoutAnArchiveIsBackFilledFromTheServersHistory) {
    UATableWindow viewer;
    viewer.tsdb_cfg = {};
    viewer.start_opcua(QString::fromStdString(workbench->endpoint), 2, "T1", 200);
    ASSERT_TRUE(spin_until([&] { return value_in(viewer, "T1.RunCount").toDouble() >= 1; }));
    const double first_step = value_in(viewer, "T1.RunCount").toDouble();
    ASSERT_TRUE(spin_until(
        [&] { return value_in(viewer, "T1.RunCount").toDouble() >= first_step + 20; }, 60000));

    const QStringList tags{"2:T1.CV1", "2:T1.MV1", "2:T1.RunCount"};
    const auto opened =
        std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    uaviewer::TrendPane* pane = viewer.open_trend(tags);
    ASSERT_TRUE(spin_until([&] { return pane->history_done(); }));
    EXPECT_EQ(pane->history_error(), "");
    // Live values from well past the opening.
    const auto count = QStringLiteral("2:T1.RunCount");
    ASSERT_TRUE(spin_until([&] {
        const auto points = pane->store().points(count);
        return !points.empty() && points.back().time > opened + std::chrono::seconds(3);
    }));
    viewer.close();

    opcua::Client client;
    client.connect(workbench->endpoint);
    const opcua::DateTime long_ago = opcua::DateTime::from_unix_nanoseconds(0);
    for (const QString& tag : tags) {
        SCOPED_TRACE(tag.toStdString());
        const auto trended = pane->store().points(tag);
        std::vector<tsvault::TsPoint> served;
        for (const opcua::DataValue& value :
             client.history_read_raw(opcua::NodeId(2, tag.mid(2).toStdString()),
                                     {.start = long_ago, .end = opcua::DateTime::now()}))
            served.push_back(trended_point(value));
        ASSERT_GT(served.size(), 20u);
        // The ring may have let its oldest values go since the trend read it.
        const auto first = std::find_if(trended.begin(), trended.end(), [&](const auto& point) {
            return point.time >= served.front().time;
        });
        std::size_t matched = 0, up_to_opening = 0;
        auto next_served = served.begin();
        for (auto point = first; point != trended.end(); ++point) {
            if (point != trended.begin()) {
                ASSERT_LT(std::prev(point)->time, point->time)
                    << "twice at the seam or out of order";
            }
            if (point->time <= opened) {
                // Up to the opening every value the server holds is in the trend.
                ASSERT_NE(next_served, served.end());
                ASSERT_EQ(point->time, next_served->time) << "at " << matched;
                ++up_to_opening;
            } else {
                next_served = std::find_if(next_served, served.end(), [&](const auto& held) {
                    return held.time >= point->time;
                });
                ASSERT_NE(next_served, served.end());
                ASSERT_EQ(point->time, next_served->time) << "a live value the server never held";
            }
            ASSERT_EQ(point->value, next_served->value) << "at " << matched;
            ASSERT_EQ(point->status, next_served->status) << "at " << matched;
            ++next_served;
            ++matched;
        }
        const auto served_to_opening = std::count_if(
            served.begin(), served.end(), [&](const auto& held) { return held.time <= opened; });
        EXPECT_EQ(up_to_opening, static_cast<std::size_t>(served_to_opening));
        EXPECT_GT(up_to_opening, 20u);
        EXPECT_GT(matched, up_to_opening);  // live values came after the opening
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Headless unless told otherwise: the test needs no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
