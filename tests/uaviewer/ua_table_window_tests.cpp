// The viewer window on Qt's offscreen platform: rows, values, the "Modify Value" dialog, "Copy"
// and closing. The worker is a real one; where no server is needed it is pointed at a closed
// port, fails at once and stays around to carry write requests.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QInputDialog>
#include <QMenu>
#include <QSignalSpy>
#include <QTimer>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "uaviewer/trend_pane.hpp"
#include "uaviewer/ua_table_window.hpp"

namespace {

using uaviewer::UATableWindow;

// An endpoint nobody listens on: a port the kernel just handed out and took back.
QString closed_endpoint() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return QStringLiteral("opc.tcp://127.0.0.1:%1").arg(ntohs(address.sin_port));
}

void wait_until_finished(uagateway::OPCZEBWorker& worker) {
    QElapsedTimer clock;
    clock.start();
    while (!worker.isFinished() && clock.elapsed() < 10000) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    ASSERT_TRUE(worker.isFinished());
}

// Answers the next modal input dialog: with the given text and OK, or with Cancel.
void answer_dialog(std::optional<QString> text, QString* label_seen = nullptr,
                   QString* initial_seen = nullptr) {
    QTimer::singleShot(50, [=] {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        if (label_seen) *label_seen = dialog->labelText();
        if (initial_seen) *initial_seen = dialog->textValue();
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
    for (int row = 0; row < 3; ++row) EXPECT_EQ(cell(window, row, 1), "-");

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
        wait_until_finished(*window.worker);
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
    window.start_opcua(closed_endpoint(), 2, "T1", 1000);
    wait_until_finished(*window.worker);
    EXPECT_TRUE(window.close());
    EXPECT_TRUE(window.worker->_running);  // a finished worker is neither stopped nor waited for
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
