#pragma once
// The viewer's one window: a table of the subscribed nodes with their live values. The window
// never touches the network or the database; the worker thread does, and talks to the window
// through queued signals. A double-click on a value asks for a new one and hands it to the worker.
#include <memory>
#include <optional>

#include <QHash>
#include <QPoint>
#include <QString>
#include <QTableWidget>
#include <QWidget>

#include "uagateway/opc_zeb_worker.hpp"
#include "uagateway/workbench_settings.hpp"
#include "uaviewer/status_line.hpp"
#include "uaviewer/value_status.hpp"

class QAction;
class QCloseEvent;

namespace uaviewer {

class TrendPane;

class UATableWindow : public QWidget {
    Q_OBJECT

  public:
    UATableWindow();
    ~UATableWindow() override;

    void start_opcua(const QString& endpoint = uagateway::default_endpoint,
                     int name_space_index = uagateway::default_namespace_index,
                     const QString& identifier = uagateway::class_default_parent_node,
                     int sub_interval = uagateway::default_poll_period_ms);

    QTableWidget* table_widget;
    // Row of each discovered node, keyed by the whole node id ("2:T1"), so that nodes of the same
    // name in different namespaces keep rows of their own.
    QHash<QString, int> nodeid_to_row;
    std::unique_ptr<uagateway::OPCZEBWorker> worker;
    std::optional<QString> endpoint;
    QString identifier;
    int name_space_index = 2;
    // The archive the worker writes to; the workbench's own database unless changed before
    // start_opcua.
    uagateway::TsdbConfig tsdb_cfg = uagateway::workbench_tsdb_cfg();
    // Below the table: the server, the node, the connection state and the last failed write.
    StatusLine* status_line;
    // Milliseconds between a failed attempt to reach the server and the next; 0: no retry.
    // Changed before start_opcua.
    int retry_interval_ms = 3000;

  public slots:
    void on_node_discovered(const QString& node_id_str, const QString& tag_name);
    void on_data_changed(const QString& node_id_str, const QString& value_str);
    void on_cell_double_clicked(int row, int col);
    void on_table_context_menu(const QPoint& pos);
    void copy_cell_content(const QPoint& pos);
    void on_worker_samples_arrived(const QVector<uagateway::TagSample>& samples);
    void on_worker_connection_changed(const uagateway::ConnectionStatus& status);
    void on_worker_write_failed(const QString& node_id_str, const QString& reason);
    // Opens a trend of the selected rows' tags ("Trend", Ctrl+T); nullptr when none is selected.
    TrendPane* on_trend_triggered();

  public:
    // Opens a trend of these tags, live from the worker and back-filled from the archive.
    TrendPane* open_trend(const QStringList& node_ids);
    QAction* trend_action;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void _stop_worker();
    // Connects the worker's status signals and names its server and node in the title and the
    // status line.
    void _connect_status(uagateway::OPCZEBWorker& status_source);

    ValueStatus _value_status;
};

}  // namespace uaviewer
