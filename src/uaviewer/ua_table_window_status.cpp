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
    // The cells keep their text until the next poll; their look follows the status at once.
    if (_value_status.take(samples))
        table_widget->viewport()->update();
}

void UATableWindow::on_worker_connection_changed(const uagateway::ConnectionStatus& status) {
    status_line->show_connection(status);
    _value_status.set_live(status.state == uagateway::ConnectionState::connected);
    table_widget->viewport()->update();
}

void UATableWindow::on_worker_write_failed(const QString& node_id_str, const QString& reason) {
    status_line->show_write_failure(node_id_str, reason);
}

}  // namespace uaviewer
