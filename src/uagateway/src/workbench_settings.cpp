#include "uagateway/workbench_settings.hpp"

#include <cstdlib>
#include <iostream>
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

Target parse_target(const QCoreApplication& app, const QString& description) {
    QCommandLineParser parser;
    parser.setApplicationDescription(description);
    parser.addHelpOption();
    const TsdbConfig defaults = workbench_tsdb_cfg();
    const QCommandLineOption host(
        QStringLiteral("tsdb-host"),
        QStringLiteral("archive database host (default %1)").arg(defaults.value("host").toString()),
        QStringLiteral("host"));
    const QCommandLineOption port(
        QStringLiteral("tsdb-port"),
        QStringLiteral("archive database port (default %1)").arg(defaults.value("port").toInt()),
        QStringLiteral("port"));
    const QCommandLineOption dbname(QStringLiteral("tsdb-dbname"),
                                    QStringLiteral("archive database name (default %1)")
                                        .arg(defaults.value("dbname").toString()),
                                    QStringLiteral("name"));
    const QCommandLineOption user(
        QStringLiteral("tsdb-user"),
        QStringLiteral("archive database user (default %1)").arg(defaults.value("user").toString()),
        QStringLiteral("user"));
    const QCommandLineOption password_file(
        QStringLiteral("tsdb-password-file"),
        QStringLiteral("file whose first line is the archive database password"),
        QStringLiteral("file"));
    parser.addOptions({host, port, dbname, user, password_file});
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
    Target target{arguments.value(0, default_endpoint), arguments.value(1, default_parent_node),
                  defaults};
    using Text = std::pair<const QCommandLineOption*, const char*>;
    for (const auto& [option, key] :
         {Text{&host, "host"}, Text{&dbname, "dbname"}, Text{&user, "user"}})
        if (parser.isSet(*option))
            target.tsdb_cfg.insert(QString::fromLatin1(key), parser.value(*option));
    if (parser.isSet(port)) {
        bool ok = false;
        const int number = parser.value(port).toInt(&ok);
        if (!ok || number < 1 || number > 65535)
            refuse(app, QStringLiteral("--tsdb-port: not a port number: ") + parser.value(port));
        target.tsdb_cfg.insert(QStringLiteral("port"), number);
    }
    if (parser.isSet(password_file)) {
        QFile file(parser.value(password_file));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            refuse(app, QStringLiteral("--tsdb-password-file: cannot read ") + file.fileName() +
                            QStringLiteral(": ") + file.errorString());
        const QString line = QString::fromUtf8(file.readLine()).remove(QLatin1Char('\n'));
        target.tsdb_cfg.insert(QStringLiteral("password"), line);
    }
    return target;
}

}  // namespace uagateway
