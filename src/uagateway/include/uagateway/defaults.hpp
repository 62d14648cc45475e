#pragma once
// Where the worker, the viewer's window and the two programs point unless told otherwise, kept in
// one place because the parent node differs by who starts the browse:
// - the worker (`OPCZEBWorker`) and the window's `start_opcua`, used on their own by a test or by
//   another program, browse below "Demo";
// - the viewer and archiver programs start on "T1", the group the workbench's own plant
//   publishes, so that `./run start` shows a live plant without arguments.
// Both browse namespace 2 of the workbench's gateway and poll every second.
#include <QString>

namespace uagateway {

inline const QString default_endpoint = QStringLiteral("opc.tcp://127.0.0.1:22200");
inline constexpr int default_namespace_index = 2;
inline constexpr int default_poll_period_ms = 1000;

inline const QString class_default_parent_node = QStringLiteral("Demo");
inline const QString default_parent_node = QStringLiteral("T1");

}  // namespace uagateway
