// uaarchiver: the viewer's worker without a window. It subscribes the variables below one node of
// namespace 2 (T1 by default) of an OPC UA server (the local gateway by default) and archives every
// value they publish into the workbench's database, exactly as the viewer does.
//
//   uaarchiver [--tsdb-... options] [ENDPOINT [NODE]]
//   uaarchiver export --tag TAG --from TIME --to TIME [--csv FILE] [--tsdb-... options]
//
// The second form archives nothing: it writes what the archive holds as CSV (export.hpp).
//
// SIGINT or SIGTERM stops it: the worker ends its poll loop, hands what arrived last to the
// archive, and the archive writes everything queued before the program exits with status 0. A
// worker that ends by itself (the server cannot be reached, the node cannot be browsed) ends the
// program with status 1 after its message.
#include <cstdlib>
#include <iostream>
#include <string_view>

#include <QCoreApplication>

#include "export.hpp"
#include "stop_signals.hpp"
#include "uagateway/opc_zeb_worker.hpp"
#include "uagateway/workbench_settings.hpp"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc >= 2 && std::string_view(argv[1]) == "export") {
        return uaarchiver::run_export(argc - 1, argv + 1);
    }
    // Before the worker's thread and the library's: they inherit the blocked signals.
    uaarchiver::StopSignals stop_signals;
    const auto target = uagateway::parse_target(
        app, QStringLiteral("Archives what an OPC UA server publishes below one node"));

    uagateway::OPCZEBWorker worker(target.endpoint, 2, target.parent_node_name, 1000, nullptr,
                                   target.tsdb_cfg);
    bool stopped = false;
    QObject::connect(&stop_signals, &uaarchiver::StopSignals::raised, &app,
                     [&](const QString& name) {
                         if (!stopped)
                             std::cerr << "uaarchiver: " << name.toStdString()
                                       << ", writing what is queued and stopping" << std::endl;
                         stopped = true;
                         worker.stop();
                     });
    QObject::connect(&worker, &QThread::finished, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    worker.start();
    app.exec();
    worker.wait();
    return stopped ? EXIT_SUCCESS : EXIT_FAILURE;
}
