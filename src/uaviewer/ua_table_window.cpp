/*
 * Shows the OPC UA nodes a background worker finds as rows of a two-column table, with node names
 * on the left and latest values on the right. start_opcua builds and starts the worker, whose node
 * and value signals are queued onto this window: node_discovered adds one row per node id,
 * recorded in nodeid_to_row, and data_changed replaces that row's value item. Double-clicking a
 * value asks for a new one, checks it, and emits a write request on the worker. Ctrl+T or the
 * context menu opens a trend pane for the selected rows, fed by the worker's samples. Closing or
 * destroying the window stops the worker and waits for it.
 */
#include "uaviewer/ua_table_window.hpp"

#include <algorithm>
#include <iostream>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QHeaderView>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QTableWidgetItem>
#include <QVBoxLayout>

#include "uaviewer/history_source.hpp"
#include "uaviewer/trend_pane.hpp"
#include "uaviewer/value_column.hpp"

namespace uaviewer {

namespace {

// Each row's column-0 item carries the node id it was discovered with, so a write goes to that
// very node even when its namespace is not the one the window was started with.
constexpr int node_id_role = Qt::UserRole;

// Keeps everything after the first colon only, so "a:b:c" shows as "b:c", and a string with no
// colon is shown whole.
QString name_after_first_colon(const QString& node_id_str) {
    const int colon = node_id_str.indexOf(QLatin1Char(':'));
    return colon < 0 ? node_id_str : node_id_str.mid(colon + 1);
}

}  // namespace

// The table, status line and trend action are parented to the window, so Qt deletes them along
// with it.
UATableWindow::UATableWindow()
    : QWidget(nullptr),
      table_widget(new QTableWidget(this)),
      status_line(new StatusLine(this)),
      trend_action(new QAction(QStringLiteral("Trend"), this)) {
    setWindowTitle(QStringLiteral("OPC UA Viewer"));
    resize(600, 400);

    table_widget->setColumnCount(2);
    table_widget->setHorizontalHeaderLabels({QStringLiteral("NodeID"), QStringLiteral("Value")});
    table_widget->horizontalHeader()->setStretchLastSection(true);
    table_widget->setColumnWidth(0, 360);
    table_widget->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Parented to the table, so the table owns it and no pointer is kept here.
    new ValueColumnKeeper(table_widget);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(table_widget);
    layout->addWidget(status_line);
    setLayout(layout);

    // The one action serves the shortcut anywhere in this window and, added again later, the
    // context menu entry.
    trend_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+T")));
    trend_action->setShortcutContext(Qt::WindowShortcut);
    addAction(trend_action);
    connect(trend_action, &QAction::triggered, this, &UATableWindow::on_trend_triggered);
}

UATableWindow::~UATableWindow() {
    _stop_worker();
}

// retry_interval_ms and tsdb_cfg are read here, so they must be set before this call.
void UATableWindow::start_opcua(const QString& endpoint_text, int name_space_index_value,
                                const QString& identifier_text, int sub_interval) {
    endpoint = endpoint_text;
    identifier = identifier_text;
    name_space_index = name_space_index_value;

    // The worker browses below its own default namespace (2); the window's namespace index only
    // names the parent node it was asked for.
    worker = std::make_unique<uagateway::OPCZEBWorker>(*endpoint, 2, identifier, sub_interval,
                                                       nullptr, tsdb_cfg);
    worker->retry_interval = retry_interval_ms;
    // Queued, so these slots run on the window's own event loop and not in the emitter's context.
    connect(worker.get(), &uagateway::OPCZEBWorker::node_discovered, this,
            &UATableWindow::on_node_discovered, Qt::QueuedConnection);
    connect(worker.get(), &uagateway::OPCZEBWorker::data_changed, this,
            &UATableWindow::on_data_changed, Qt::QueuedConnection);
    _connect_status(*worker);
    worker->start();

    // The context menu and double-click edits are wired up only once a worker exists.
    table_widget->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table_widget, &QTableWidget::customContextMenuRequested, this,
            &UATableWindow::on_table_context_menu);
    connect(table_widget, &QTableWidget::cellDoubleClicked, this,
            &UATableWindow::on_cell_double_clicked);
}

void UATableWindow::on_node_discovered(const QString& node_id_str, const QString& tag_name) {
    Q_UNUSED(tag_name);  // the table shows the node name, not the display name
    // A worker that retries announces its nodes again with each attempt: one row each.
    if (nodeid_to_row.contains(node_id_str))
        return;
    // Rows are only ever appended here, so the index stored for a node id stays valid.
    const int row = table_widget->rowCount();
    table_widget->insertRow(row);
    auto* name_item = new QTableWidgetItem(name_after_first_colon(node_id_str));
    name_item->setData(node_id_role, node_id_str);
    table_widget->setItem(row, 0, name_item);
    // "-" marks a node that has no value yet.
    table_widget->setItem(row, 1, new ValueItem(QStringLiteral("-"), node_id_str, _value_status));
    nodeid_to_row.insert(node_id_str, row);
}

void UATableWindow::on_data_changed(const QString& node_id_str, const QString& value_str) {
    const auto found = nodeid_to_row.constFind(node_id_str);
    if (found == nodeid_to_row.constEnd()) {
        return;
    }
    // A value for a node that was never announced is dropped; a known one gets a fresh item rather
    // than an edited one.
    table_widget->setItem(*found, 1, new ValueItem(value_str, node_id_str, _value_status));
}

void UATableWindow::on_cell_double_clicked(int row, int col) {
    if (col != 1) {
        return;
    }
    const QTableWidgetItem* name_item = table_widget->item(row, 0);
    if (name_item == nullptr) {
        return;
    }
    const QTableWidgetItem* value_item = table_widget->item(row, 1);
    // The full id comes from the stored role, since the shown text has lost everything up to the
    // first colon.
    const QString node_id = name_item->data(node_id_role).toString();
    std::cout << node_id.toStdString() << std::endl;

    const QString old_value = value_item != nullptr ? value_item->text() : QString();
    bool accepted = false;
    // The label names the tag, so that the operator sees which value is about to change.
    const QString text =
        QInputDialog::getText(this, QStringLiteral("Modify Value"),
                              name_item->text() + QStringLiteral(": new value (current ") +
                                  old_value + QStringLiteral(")"),
                              QLineEdit::Normal, old_value, &accepted);
    // Nothing is sent for a cancelled dialog, blank text, or a window without a worker.
    if (!accepted || text.trimmed().isEmpty() || !worker) {
        return;
    }
    // Refused here as the worker would refuse it, before anything leaves the window.
    if (!uagateway::to_writable_real(text)) {
        const QString line = uagateway::conversion_failure_line(text);
        std::cout << line.toStdString() << std::endl;
        status_line->show_write_failure(node_id, line);
        return;
    }
    // The write is handed over by emitting the worker's own signal rather than calling into it.
    emit worker->write_request(node_id, text);
}

void UATableWindow::on_table_context_menu(const QPoint& pos) {
    QMenu menu(table_widget);
    QAction* copy = menu.addAction(QStringLiteral("Copy"));
    connect(copy, &QAction::triggered, this, [this, pos] { copy_cell_content(pos); });
    menu.addAction(trend_action);
    menu.exec(table_widget->viewport()->mapToGlobal(pos));
}

void UATableWindow::copy_cell_content(const QPoint& pos) {
    const QTableWidgetItem* item = table_widget->itemAt(pos);
    if (item != nullptr) {
        QApplication::clipboard()->setText(item->text());
    }
}

// selectedIndexes lists every selected cell, so a row with both cells selected appears twice;
// deduplicating and then sorting gives one id per row, in table order. Returns null when nothing
// is selected.
TrendPane* UATableWindow::on_trend_triggered() {
    QList<int> rows;
    for (const QModelIndex& index : table_widget->selectionModel()->selectedIndexes()) {
        if (!rows.contains(index.row())) {
            rows.append(index.row());
        }
    }
    std::sort(rows.begin(), rows.end());
    QStringList node_ids;
    for (const int row : rows) {
        if (const QTableWidgetItem* name_item = table_widget->item(row, 0)) {
            node_ids << name_item->data(node_id_role).toString();
        }
    }
    return node_ids.isEmpty() ? nullptr : open_trend(node_ids);
}

TrendPane* UATableWindow::open_trend(const QStringList& node_ids) {
    // A child window: it closes with the viewer, and its live values stop with the worker.
    auto* pane = new TrendPane(
        node_ids, history_for(tsdb_cfg, endpoint.value_or(QString()).toStdString()), this);
    pane->setAttribute(Qt::WA_DeleteOnClose);
    // Without a worker the pane shows history only.
    if (worker) {
        connect(worker.get(), &uagateway::OPCZEBWorker::samples_arrived, pane,
                &TrendPane::on_samples_arrived, Qt::QueuedConnection);
    }
    pane->show();
    return pane;
}

void UATableWindow::closeEvent(QCloseEvent* event) {
    _stop_worker();
    QWidget::closeEvent(event);
}

// stop, then quit, then wait until the worker has ended; the isRunning check makes the
// destructor's call do nothing once closeEvent has already stopped it.
void UATableWindow::_stop_worker() {
    if (worker && worker->isRunning()) {
        worker->stop();
        worker->quit();
        worker->wait();
    }
}

}  // namespace uaviewer
