#pragma once
// The line below the table: which server and node the window shows, how the connection stands,
// and the last write that did not reach the plant.
#include <QLabel>
#include <QString>
#include <QWidget>

#include "uagateway/opc_zeb_worker.hpp"

namespace uaviewer {

class StatusLine : public QWidget {
    Q_OBJECT

  public:
    explicit StatusLine(QWidget* parent = nullptr);

    void show_target(const QString& endpoint, const QString& parent_node_id);
    void show_connection(const uagateway::ConnectionStatus& status);
    void show_write_failure(const QString& node_id, const QString& reason);

    QString target_text() const { return _target->text(); }
    QString connection_text() const { return _connection->text(); }
    QString write_failure_text() const { return _write_failure->text(); }

  private:
    QLabel* _target;
    QLabel* _connection;
    QLabel* _write_failure;
};

// The words for a connection state: "connecting", "connected", "reconnecting since 14:03:07"
// (local time), "failed: <reason>".
QString connection_state_text(const uagateway::ConnectionStatus& status);

}  // namespace uaviewer
