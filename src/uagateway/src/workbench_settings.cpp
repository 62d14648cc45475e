#include "uagateway/workbench_settings.hpp"

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <utility>

#include <QCommandLineParser>
#include <QFile>

namespace uagateway {
namespace {

[[noreturn]] void refuse(const QCoreApplication& app, const QString& message) {
    std::cerr << app.applicationName().toStdString() << ": " << message.toStdString() << std::endl;
    std::exit(EXIT_FAILURE);
}

}  // namespace

TsdbConfig workbench_tsdb_cfg() {
    TsdbConfig cfg;
    cfg.insert(QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    cfg.insert(QStringLiteral("port"), 22400);
    cfg.insert(QStringLiteral("user"), QStringLiteral("postgres"));
    cfg.insert(QStringLiteral("password"), QStringLiteral("scue7592"));
    cfg.insert(QStringLiteral("dbname"), QStringLiteral("tsdb_simulation"));
    cfg.insert(QStringLiteral("autocommit"), true);
    return cfg;
}

void add_tsdb_options(QCommandLineParser& parser) {
    const TsdbConfig defaults = workbench_tsdb_cfg();
    const auto described = [&](const char* what, const char* key) {
        return QStringLiteral("archive database %1 (default %2)")
            .arg(QLatin1String(what), defaults.value(QLatin1String(key)).toString());
    };
    parser.addOptions({
        {QStringLiteral("tsdb-host"), described("host", "host"), QStringLiteral("host")},
        {QStringLiteral("tsdb-port"), described("port", "port"), QStringLiteral("port")},
        {QStringLiteral("tsdb-dbname"), described("name", "dbname"), QStringLiteral("name")},
        {QStringLiteral("tsdb-user"), described("user", "user"), QStringLiteral("user")},
        {QStringLiteral("tsdb-password-file"),
         QStringLiteral("file whose first line is the archive database password"),
         QStringLiteral("file")},
    });
}

TsdbConfig tsdb_cfg_from(const QCommandLineParser& parser) {
    TsdbConfig cfg = workbench_tsdb_cfg();
    for (const char* key : {"host", "dbname", "user"}) {
        const QString option = QStringLiteral("tsdb-") + QLatin1String(key);
        if (parser.isSet(option))
            cfg.insert(QLatin1String(key), parser.value(option));
    }
    if (parser.isSet(QStringLiteral("tsdb-port"))) {
        const QString text = parser.value(QStringLiteral("tsdb-port"));
        bool ok = false;
        const int number = text.toInt(&ok);
        if (!ok || number < 1 || number > 65535)
            throw std::invalid_argument("--tsdb-port: not a port number: " + text.toStdString());
        cfg.insert(QStringLiteral("port"), number);
    }
    if (parser.isSet(QStringLiteral("tsdb-password-file"))) {
        QFile file(parser.value(QStringLiteral("tsdb-password-file")));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            throw std::invalid_argument("--tsdb-password-file: cannot read " +
                                        file.fileName().toStdString() + ": " +
                                        file.errorString().toStdString());
        }
        const QString line = QString::fromUtf8(file.readLine()).remove(QLatin1Char('\n'));
        cfg.insert(QStringLiteral("password"), line);
    }
    return cfg;
}

Target parse_target(const QCoreApplication& app, const QString& description, ArchiveUse archive) {
    QCommandLineParser parser;
    parser.setApplicationDescription(description);
    parser.addHelpOption();
    add_tsdb_options(parser);
    const QString no_archive = QStringLiteral("no-archive");
    if (archive == ArchiveUse::optional) {
        parser.addOption({no_archive, QStringLiteral("archive nothing; trends read the server's "
                                                     "own history (HistoryRead)")});
    }
    parser.addPositionalArgument(
        QStringLiteral("endpoint"),
        QStringLiteral("OPC UA endpoint (default %1)").arg(default_endpoint),
        QStringLiteral("[endpoint"));
    parser.addPositionalArgument(
        QStringLiteral("node"),
        QStringLiteral("parent node in namespace 2 (default %1)").arg(default_parent_node),
        QStringLiteral("[node]]"));
    parser.process(app);

    const QStringList arguments = parser.positionalArguments();
    if (arguments.size() > 2) {
        refuse(app, QStringLiteral("at most an endpoint and a node, got %1 arguments")
                        .arg(arguments.size()));
    }
    if (archive == ArchiveUse::optional && parser.isSet(no_archive)) {
        for (const QString& option : parser.optionNames()) {
            if (option.startsWith(QStringLiteral("tsdb-")))
                refuse(app,
                       QStringLiteral("--no-archive and --%1 contradict each other").arg(option));
        }
        return Target{arguments.value(0, default_endpoint), arguments.value(1, default_parent_node),
                      TsdbConfig{}};
    }
    try {
        return Target{arguments.value(0, default_endpoint), arguments.value(1, default_parent_node),
                      tsdb_cfg_from(parser)};
    } catch (const std::invalid_argument& error) {
        refuse(app, QString::fromStdString(error.what()));
    }
}

}  // namespace uagateway
