// uaviewer: the table of the variables below one node of namespace 2 (T1 by default) of an OPC UA
// server (the local gateway by default).
//
//   uaviewer [ENDPOINT [NODE]]     plus the options every Qt program takes
#include <QApplication>
#include <QCommandLineParser>

#include "uaviewer/ua_table_window.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("OPC UA Viewer"));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("endpoint"),
                                 QStringLiteral("OPC UA endpoint (default %1)")
                                     .arg(uaviewer::default_endpoint),
                                 QStringLiteral("[endpoint"));
    parser.addPositionalArgument(QStringLiteral("node"),
                                 QStringLiteral("parent node in namespace 2 (default T1)"),
                                 QStringLiteral("[node]]"));
    parser.process(app);
    const QStringList arguments = parser.positionalArguments();

    uaviewer::UATableWindow window;
    window.start_opcua(arguments.value(0, uaviewer::default_endpoint), 2,
                       arguments.value(1, QStringLiteral("T1")));
    window.show();
    return app.exec();
}
