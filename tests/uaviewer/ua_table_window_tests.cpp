// The viewer window on Qt's offscreen platform: rows, values, the "Modify Value" dialog, "Copy"
// closing, the status line and the value column at any width. The worker is a real one; where no
// server is needed it is pointed at a closed port, fails at once and stays around, retrying, to
// carry write requests.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QInputDialog>
#include <QMenu>
#include <QSignalSpy>
#include <QTimer>

#include "closed_port.hpp"
#include "uaviewer/trend_pane.hpp"
#include "uaviewer/ua_table_window.hpp"

namespace {

using uaviewer::UATableWindow;

// An endpoint nobody listens on.
QString closed_endpoint() {
    return QStringLiteral("opc.tcp://127.0.0.1:%1").arg(uaviewer::test::closed_port());
}

// Turns the event loop until accept holds or 10 s have passed; returns whether it held.
bool wait_for(const std::function<bool()>& accept) {
    QElapsedTimer clock;
    clock.start();
    while (!accept() && clock.elapsed() < 10000) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    return accept();
}

void wait_until_finished(uagateway::OPCZEBWorker& worker) {
    ASSERT_TRUE(wait_for([&] { return worker.isFinished(); }));
}

bool shows_failure(const UATableWindow& window) {
    return window.status_line->connection_text().startsWith("failed: ");
}

// Answers the next modal input dialog: with the given text and OK, or with Cancel.
void answer_dialog(std::optional<QString> text, QString* label_seen = nullptr,
                   QString* initial_seen = nullptr) {
    QTimer::singleShot(50, [=] {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        if (label_seen)
            *label_seen = dialog->labelText();
        if (initial_seen)
            *initial_seen = dialog->textValue();
        if (text) {
            dialog->setTextValue(*text);
            dialog->accept();
        } else {
            dialog->reject();
        }
    });
}

QString cell(const UATableWindow& window, int row, int col) {
    const QTableWidgetItem* item = window.table_widget->item(row, col);
    return item ? item->text() : QStringLiteral("<none>");
}

TEST(UATableWindow, LayoutIsTheViewersOwn) {
    UATableWindow window;
    EXPECT_EQ(window.windowTitle(), "OPC UA Viewer");
    EXPECT_EQ(window.size(), QSize(600, 400));
    EXPECT_EQ(window.table_widget->columnCount(), 2);
    EXPECT_EQ(window.table_widget->horizontalHeaderItem(0)->text(), "NodeID");
    EXPECT_EQ(window.table_widget->horizontalHeaderItem(1)->text(), "Value");
    EXPECT_EQ(window.table_widget->columnWidth(0), 360);
    EXPECT_TRUE(window.table_widget->horizontalHeader()->stretchLastSection());
    EXPECT_EQ(window.table_widget->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(window.worker, nullptr);
}

TEST(UATableWindow, RowsInDiscoveryOrderShowValuesOfTheirOwnNode) {
    UATableWindow window;
    window.on_node_discovered("2:RunCount", "Run count");
    window.on_node_discovered("2:CV1", "CV1");
    window.on_node_discovered("3:CV1", "CV1 elsewhere");
    ASSERT_EQ(window.table_widget->rowCount(), 3);
    EXPECT_EQ(cell(window, 0, 0), "RunCount");
    EXPECT_EQ(cell(window, 1, 0), "CV1");
    EXPECT_EQ(cell(window, 2, 0), "CV1");
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(cell(window, row, 1), "-");

    window.on_data_changed("2:CV1", "31.0");
    window.on_data_changed("3:CV1", "7.5");
    window.on_data_changed("2:Unknown", "1.0");  // no row: ignored
    EXPECT_EQ(cell(window, 0, 1), "-");
    EXPECT_EQ(cell(window, 1, 1), "31.0");
    EXPECT_EQ(cell(window, 2, 1), "7.5");
    EXPECT_EQ(window.table_widget->rowCount(), 3);
}

// The name shown is what follows the first colon, even when the name has colons of its own.
TEST(UATableWindow, ColumnZeroShowsTheNameAfterTheFirstColon) {
    UATableWindow window;
    window.on_node_discovered("2:Plant:CV1", "x");
    EXPECT_EQ(cell(window, 0, 0), "Plant:CV1");
}

class DialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window.start_opcua(closed_endpoint(), 2, "T1", 100);
        ASSERT_TRUE(wait_for([&] { return shows_failure(window); }));
        window.on_node_discovered("2:CV1", "CV1");
        window.on_node_discovered("5:MV1", "MV1");
        window.on_data_changed("2:CV1", "31.0");
        spy = std::make_unique<QSignalSpy>(window.worker.get(),
                                           &uagateway::OPCZEBWorker::write_request);
    }
    UATableWindow window;
    std::unique_ptr<QSignalSpy> spy;
};

TEST_F(DialogTest, AcceptedTextIsSentExactlyAsTyped) {
    QString label, initial;
    answer_dialog(QStringLiteral(" 3.5 "), &label, &initial);
    window.on_cell_double_clicked(0, 1);
    EXPECT_EQ(label, "CV1: new value (current 31.0)");
    EXPECT_EQ(initial, "31.0");
    ASSERT_EQ(spy->count(), 1);
    EXPECT_EQ(spy->at(0).at(0).toString(), "2:CV1");
    EXPECT_EQ(spy->at(0).at(1).toString(), " 3.5 ");
    EXPECT_EQ(cell(window, 0, 1), "31.0");  // the table waits for the next poll
}

TEST_F(DialogTest, CancelledOrBlankInputSendsNothing) {
    answer_dialog(std::nullopt);
    window.on_cell_double_clicked(0, 1);
    answer_dialog(QStringLiteral("   "));
    window.on_cell_double_clicked(0, 1);
    answer_dialog(QString());
    window.on_cell_double_clicked(0, 1);
    EXPECT_EQ(spy->count(), 0);
}

// What no plant may be given never leaves the window; the line says what was refused.
TEST_F(DialogTest, TextThatIsNoFiniteRealIsRefusedWithTheConversionFailureLine) {
    const std::string huge = "1" + std::string(400, '0');
    for (const std::string text : {"1e999", "-1e999", "nan", "inf", "-inf", "abc", huge.c_str()}) {
        SCOPED_TRACE(text);
        answer_dialog(QString::fromStdString(text));
        testing::internal::CaptureStdout();
        window.on_cell_double_clicked(0, 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "2:CV1\n写入失败，无法转换为浮点数: " + text + "\n");
        EXPECT_TRUE(window.status_line->write_failure_text().endsWith(
            "2:CV1: 写入失败，无法转换为浮点数: " + QString::fromStdString(text)))
            << window.status_line->write_failure_text().toStdString();
    }
    EXPECT_EQ(spy->count(), 0);
}

TEST_F(DialogTest, WriteGoesToTheRowsOwnNodeInAnyNamespace) {
    QString initial = "unset";
    answer_dialog(QStringLiteral("42"), nullptr, &initial);
    window.on_cell_double_clicked(1, 1);
    EXPECT_EQ(initial, "-");
    ASSERT_EQ(spy->count(), 1);
    EXPECT_EQ(spy->at(0).at(0).toString(), "5:MV1");
}

TEST_F(DialogTest, ColumnZeroOrAnEmptyRowOpensNoDialog) {
    window.on_cell_double_clicked(0, 0);
    window.table_widget->insertRow(2);
    window.on_cell_double_clicked(2, 1);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(spy->count(), 0);
}

TEST(UATableWindow, CopyTakesTheCellUnderThePointerAndNothingElsewhere) {
    UATableWindow window;
    window.show();
    window.on_node_discovered("2:CV1", "CV1");
    window.on_data_changed("2:CV1", "31.0");
    QApplication::processEvents();

    const QRect value_cell = window.table_widget->visualItemRect(window.table_widget->item(0, 1));
    window.copy_cell_content(value_cell.center());
    EXPECT_EQ(QApplication::clipboard()->text(), "31.0");

    QApplication::clipboard()->setText("kept");
    const QPoint below_rows(10, window.table_widget->viewport()->height() - 5);
    window.copy_cell_content(below_rows);
    EXPECT_EQ(QApplication::clipboard()->text(), "kept");
}

TEST(UATableWindow, ContextMenuOffersCopy) {
    UATableWindow window;
    window.show();
    window.on_node_discovered("2:CV1", "CV1");
    const QRect name_cell = window.table_widget->visualItemRect(window.table_widget->item(0, 0));
    QApplication::clipboard()->setText("before");
    QTimer::singleShot(50, [] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        ASSERT_EQ(menu->actions().size(), 2);
        EXPECT_EQ(menu->actions().at(0)->text(), "Copy");
        EXPECT_EQ(menu->actions().at(1)->text(), "Trend");
        menu->actions().at(0)->trigger();
        menu->close();
    });
    window.on_table_context_menu(name_cell.center());
    EXPECT_EQ(QApplication::clipboard()->text(), "CV1");
}

// Ctrl+T on the selected rows opens a trend of their tags, fed with the worker's values.
TEST(UATableWindow, TrendOpensOnTheSelectedRowsWithTheWorkersValues) {
    UATableWindow window;
    window.tsdb_cfg = {};  // no archive: nothing to back-fill from
    window.retry_interval_ms = 0;  // the worker fails once and stays to carry the samples
    window.start_opcua(closed_endpoint(), 2, "T1", 100);
    wait_until_finished(*window.worker);
    window.show();
    for (const char* node_id : {"2:T1.CV1", "2:T1.MV1", "5:T1.DV1"})
        window.on_node_discovered(node_id, "x");
    EXPECT_EQ(window.trend_action->shortcut(), QKeySequence(QStringLiteral("Ctrl+T")));
    EXPECT_EQ(window.on_trend_triggered(), nullptr);  // nothing selected: no trend

    window.table_widget->setSelectionMode(QAbstractItemView::MultiSelection);
    window.table_widget->selectRow(2);
    window.table_widget->selectRow(0);
    window.trend_action->trigger();
    auto* pane = window.findChild<uaviewer::TrendPane*>();
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->store().node_ids(), (QStringList{"2:T1.CV1", "5:T1.DV1"}));
    EXPECT_EQ(pane->windowTitle(), "Trend: T1.CV1, T1.DV1");
    EXPECT_TRUE(pane->isVisible());

    const qint64 now_ms = QDateTime::currentMSecsSinceEpoch();
    emit window.worker->samples_arrived(
        {{"2:T1.CV1", 31.5, 0, now_ms - 1000}, {"2:T1.MV1", 29, 0, now_ms - 1000}});
    QElapsedTimer clock;
    clock.start();
    while (pane->drawn_points("2:T1.CV1").isEmpty() && clock.elapsed() < 10000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(pane->drawn_points("2:T1.CV1"),
              QVector<QPointF>{QPointF(static_cast<double>(now_ms - 1000), 31.5)});
    EXPECT_TRUE(pane->store().points("2:T1.MV1").empty());
}

TEST(UATableWindow, ClosingAfterTheWorkerFailedClosesAtOnce) {
    UATableWindow window;
    window.retry_interval_ms = 0;
    window.start_opcua(closed_endpoint(), 2, "T1", 1000);
    wait_until_finished(*window.worker);
    EXPECT_TRUE(window.close());
    EXPECT_TRUE(window.worker->_running);  // a finished worker is neither stopped nor waited for
}

// A server that is not there: the window says so in its title and its status line, its rows stay
// empty, and it keeps trying.
TEST(UATableWindow, UnreachableServerIsShownAndRetried) {
    UATableWindow window;
    window.retry_interval_ms = 100;
    const QString endpoint = closed_endpoint();
    window.start_opcua(endpoint, 2, "T1", 1000);
    QSignalSpy states(window.worker.get(), &uagateway::OPCZEBWorker::connection_changed);
    EXPECT_EQ(window.windowTitle(), "OPC UA Viewer - " + endpoint + " 2:T1");
    EXPECT_EQ(window.status_line->target_text(), endpoint + "  2:T1");
    ASSERT_TRUE(wait_for([&] { return shows_failure(window); }));
    EXPECT_EQ(window.status_line->connection_text(), "failed: cannot reach " + endpoint);
    // Attempts go on: connecting and failing again, each announced.
    EXPECT_TRUE(wait_for([&] { return states.count() >= 6; })) << states.count();
    EXPECT_FALSE(window.worker->isFinished());
    EXPECT_EQ(window.table_widget->rowCount(), 0);
}

// Closing while the worker waits for its next attempt ends the wait at once.
TEST(UATableWindow, ClosingDuringTheWaitForTheNextAttemptEndsIt) {
    UATableWindow window;
    window.retry_interval_ms = 10 * 60 * 1000;  // a wait that would outlast the test
    window.start_opcua(closed_endpoint(), 2, "T1", 1000);
    ASSERT_TRUE(wait_for([&] { return shows_failure(window); }));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(window.close());
    EXPECT_TRUE(window.worker->isFinished());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

// A value whose status is not Good is greyed with its status and source time in the tooltip, and
// stays so when the next poll replaces the cell; a Good one looks as any other.
TEST(UATableWindow, ValueCellsShowTheirStatus) {
    UATableWindow window;
    window.on_node_discovered("2:CV1", "CV1");
    window.on_node_discovered("2:MV1", "MV1");
    window.on_data_changed("2:CV1", "31.0");
    EXPECT_FALSE(window.table_widget->item(0, 1)->data(Qt::ForegroundRole).isValid());
    EXPECT_EQ(window.table_widget->item(0, 1)->toolTip(), "");

    constexpr quint32 uncertain_last_usable = 0x40900000;
    const qint64 stamp = 1'797'161'534'123;  // 2026-12-13T11:32:14.123Z
    window.on_worker_samples_arrived({{"2:CV1", 30.0, 0, stamp - 1000},
                                      {"2:CV1", 31.0, uncertain_last_usable, stamp},
                                      {"2:MV1", 29.0, 0, stamp},
                                      {"2:Unknown", 1.0, uncertain_last_usable, stamp}});
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "after the next poll" : "at once");
        if (replaced) {
            window.on_data_changed("2:CV1", "31.0");
            window.on_data_changed("2:MV1", "29.0");
        }
        const QTableWidgetItem* grey = window.table_widget->item(0, 1);
        EXPECT_EQ(grey->toolTip(),
                  "UncertainLastUsableValue, source time 2026-12-13T11:32:14.123Z");
        ASSERT_TRUE(grey->data(Qt::ForegroundRole).isValid());
        EXPECT_NE(grey->foreground().color(), QApplication::palette().color(QPalette::Text));
        EXPECT_TRUE(grey->font().italic());
    }
    const QTableWidgetItem* good = window.table_widget->item(1, 1);
    EXPECT_EQ(good->toolTip(), "Good, source time 2026-12-13T11:32:14.123Z");
    EXPECT_FALSE(good->data(Qt::ForegroundRole).isValid());
    EXPECT_FALSE(good->font().italic());

    window.on_worker_samples_arrived({{"2:CV1", 32.0, 0, stamp + 1000}});
    EXPECT_FALSE(window.table_widget->item(0, 1)->data(Qt::ForegroundRole).isValid());
    EXPECT_FALSE(window.table_widget->item(0, 1)->font().italic());
}

// While the connection is down every value shown is frozen: greyed, whatever its last status,
// until the worker is connected again.
TEST(UATableWindow, ValuesAreGreyedWhileTheConnectionIsDown) {
    UATableWindow window;
    window.on_node_discovered("2:CV1", "CV1");
    window.on_data_changed("2:CV1", "31.0");
    window.on_worker_samples_arrived({{"2:CV1", 31.0, 0, 1'797'161'534'123}});
    const auto greyed = [&] {
        return window.table_widget->item(0, 1)->data(Qt::ForegroundRole).isValid() &&
               window.table_widget->item(0, 1)->font().italic();
    };
    using uagateway::ConnectionState;
    const std::vector<std::pair<ConnectionState, bool>> states{
        {ConnectionState::connected, false},
        {ConnectionState::reconnecting, true},
        {ConnectionState::connected, false},
        {ConnectionState::failed, true}};
    for (const auto& [state, grey] : states) {
        SCOPED_TRACE(static_cast<int>(state));
        window.on_worker_connection_changed({.state = state, .reason = {}, .since_ms = 0});
        EXPECT_EQ(greyed(), grey);
        window.on_data_changed("2:CV1", "31.0");  // a cell replaced meanwhile looks the same
        EXPECT_EQ(greyed(), grey);
    }
}

// A node announced again (by a later attempt of the worker) keeps its one row.
TEST(UATableWindow, ANodeAnnouncedAgainKeepsItsRow) {
    UATableWindow window;
    window.on_node_discovered("2:CV1", "CV1");
    window.on_data_changed("2:CV1", "31.0");
    window.on_node_discovered("2:CV1", "CV1");
    window.on_node_discovered("2:MV1", "MV1");
    ASSERT_EQ(window.table_widget->rowCount(), 2);
    EXPECT_EQ(cell(window, 0, 1), "31.0");
    EXPECT_EQ(cell(window, 1, 0), "MV1");
}

// However narrow the window, the value column keeps a readable width inside the viewport; widened
// again, the name column gets its width back.
TEST(UATableWindow, ValueColumnStaysVisibleAtAnyWidth) {
    UATableWindow window;
    window.on_node_discovered("2:T1.PID_MV1_std_10min", "x");
    window.on_data_changed("2:T1.PID_MV1_std_10min", "0.123456789012345");
    window.show();
    const QHeaderView* header = window.table_widget->horizontalHeader();
    for (const int width : {600, 400, 260, 150, 100, 600}) {
        SCOPED_TRACE(width);
        window.resize(width, 400);
        QCoreApplication::processEvents();
        const int viewport = window.table_widget->viewport()->width();
        const int value_left = header->sectionViewportPosition(1);
        EXPECT_LE(value_left, std::max(60, viewport - 120));
        EXPECT_GE(header->sectionSize(1), std::min(120, viewport - 60));
        if (viewport >= 480)
            EXPECT_EQ(window.table_widget->columnWidth(0), 360);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
