#pragma once
// What the viewer and the archiver use unless told otherwise: the workbench's gateway, the parent
// node of its plant's group, the archive database, and the command line both programs take.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QString>

#include "tsvault/conn.hpp"
#include "uagateway/defaults.hpp"
#include "uagateway/opc_zeb_worker.hpp"

namespace uagateway {

// The workbench's own time-series database.
TsdbConfig workbench_tsdb_cfg();

// The archive database options both programs take (--tsdb-host, --tsdb-port, --tsdb-dbname,
// --tsdb-user, --tsdb-password-file), their help naming the workbench's defaults.
void add_tsdb_options(QCommandLineParser& parser);
// The archive database those options name, the workbench's where one is not given; a port that
// is no port or a password file that cannot be read throws std::invalid_argument with the line
// to print.
TsdbConfig tsdb_cfg_from(const QCommandLineParser& parser);

// Connection settings from the worker's settings map; throws std::invalid_argument naming a
// setting that is unknown or of the wrong kind.
tsvault::ConnSettings conn_settings(const TsdbConfig& tsdb_cfg);

// The server and the parent node (in namespace 2) a program is pointed at, and the archive.
struct Target {
    QString endpoint;
    QString parent_node_name;
    TsdbConfig tsdb_cfg;
};

// Reads "[options] [ENDPOINT [NODE]]" from the application's arguments; what is not given takes
// its default. Options: --help, and --tsdb-host, --tsdb-port, --tsdb-dbname, --tsdb-user,
// --tsdb-password-file (a file whose first line is the password, kept off the command line)
// for another archive database. A bad option or argument ends the program with a message on
// standard error and status 1, as Qt's parser does.
//
// A program that is useful without its archive (the viewer) takes ArchiveUse::optional: it also
// accepts --no-archive, which leaves tsdb_cfg empty.
enum class ArchiveUse { required, optional };
Target parse_target(const QCoreApplication& app, const QString& description,
                    ArchiveUse archive = ArchiveUse::required);

}  // namespace uagateway
