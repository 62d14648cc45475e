// uaviewer: the table of the variables below one node of namespace 2 (T1 by default) of an OPC UA
// server (the local gateway by default), archived into the workbench's database.
//
//   uaviewer [--tsdb-... options | --no-archive] [ENDPOINT [NODE]]     plus the options every Qt
//   program takes
#include <QApplication>
#include <QCoreApplication>

#include <cstring>

#include "uagateway/workbench_settings.hpp"
#include "uaviewer/ua_table_window.hpp"

namespace {

const QString description = QStringLiteral("OPC UA Viewer");

// Whether the command line asks for the usage, which needs no window system: on a machine
// without a display the window's application could not even start to print it.
bool asks_for_help(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        for (const char* help : {"-h", "--help", "-help", "--help-all", "-?"})
            if (std::strcmp(argv[i], help) == 0)
                return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (asks_for_help(argc, argv)) {
        QCoreApplication app(argc, argv);
        // prints the usage and exits 0
        uagateway::parse_target(app, description, uagateway::ArchiveUse::optional);
        return 0;
    }
    QApplication app(argc, argv);
    const auto target = uagateway::parse_target(app, description, uagateway::ArchiveUse::optional);

    uaviewer::UATableWindow window;
    window.tsdb_cfg = target.tsdb_cfg;
    window.start_opcua(target.endpoint, 2, target.parent_node_name);
    window.show();
    return app.exec();
}
