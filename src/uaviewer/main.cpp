// uaviewer: the table of the variables below one node of namespace 2 (T1 by default) of an OPC UA
// server (the local gateway by default), archived into the workbench's database.
//
//   uaviewer [--tsdb-... options] [ENDPOINT [NODE]]     plus the options every Qt program takes
#include <QApplication>

#include "uagateway/workbench_settings.hpp"
#include "uaviewer/ua_table_window.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const auto target = uagateway::parse_target(app, QStringLiteral("OPC UA Viewer"));

    uaviewer::UATableWindow window;
    window.tsdb_cfg = target.tsdb_cfg;
    window.start_opcua(target.endpoint, 2, target.parent_node_name);
    window.show();
    return app.exec();
}
