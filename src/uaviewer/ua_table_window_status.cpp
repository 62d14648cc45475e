// What the window shows of the worker's state besides the values: each value's quality, the
// connection, failed writes, and the server and node in the title.
#include "uaviewer/ua_table_window.hpp"

namespace uaviewer {

void UATableWindow::_connect_status(uagateway::OPCZEBWorker& status_source) {
    const QString parent_node_id =
        QString::number(status_source.parent_namespace_index) + ':' + identifier;
    setWindowTitle(QStringLiteral("OPC UA Viewer - ") + status_source.endpoint +
                   QStringLiteral(" ") + parent_node_id);
    status_line->show_target(status_source.endpoint, parent_node_id);
    connect(&status_source, &uagateway::OPCZEBWorker::samples_arrived, this,
            &UATableWindow::on_worker_samples_arrived, Qt::QueuedConnection);
    connect(&status_source, &uagateway::OPCZEBWorker::connection_changed, this,
            &UATableWindow::on_worker_connection_changed, Qt::QueuedConnection);
    // Writes fail on the window's own thread, while the dialog's slot still runs.
    connect(&status_source, &uagateway::OPCZEBWorker::write_failed, this,
            &UATableWindow::on_worker_write_failed);
}

void UATableWindow::on_worker_samples_arrived(const QVector<uagateway::TagSample>& samples) {
    _value_status.take(samples);
    for (const auto& sample : samples) {
        const auto row = nodeid_to_row.constFind(sample.node_id);
        if (row == nodeid_to_row.constEnd())
            continue;
        // The cell keeps its text until the next poll; its look follows the status at once.
        if (QTableWidgetItem* item = table_widget->item(*row, 1))
            _value_status.present(sample.node_id, *item);
    }
}

void UATableWindow::on_worker_connection_changed(const uagateway::ConnectionStatus& status) {
    status_line->show_connection(status);
    const bool live = status.state == uagateway::ConnectionState::connected;
    _value_status.set_live(live);
    _present_value_status();
}

void UATableWindow::_present_value_status() {
    for (auto row = nodeid_to_row.constBegin(); row != nodeid_to_row.constEnd(); ++row) {
        if (QTableWidgetItem* item = table_widget->item(row.value(), 1))
            _value_status.present(row.key(), *item);
    }
}

void UATableWindow::on_worker_write_failed(const QString& node_id_str, const QString& reason) {
    status_line->show_write_failure(node_id_str, reason);
}

}  // namespace uaviewer
