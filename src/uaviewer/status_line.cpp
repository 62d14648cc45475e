#include "uaviewer/status_line.hpp"

#include <QDateTime>
#include <QHBoxLayout>

namespace uaviewer {

namespace {

QString clock_time(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm:ss"));
}

// A label that shows its whole text on hover when the line is too narrow for it.
QLabel* part(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setMinimumWidth(0);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}

}  // namespace

QString connection_state_text(const uagateway::ConnectionStatus& status) {
    using uagateway::ConnectionState;
    switch (status.state) {
        case ConnectionState::connecting:
            return QStringLiteral("connecting");
        case ConnectionState::connected:
            return QStringLiteral("connected");
        case ConnectionState::reconnecting:
            return QStringLiteral("reconnecting since ") + clock_time(status.since_ms);
        case ConnectionState::failed:
            return QStringLiteral("failed: ") + status.reason;
    }
    return {};
}

StatusLine::StatusLine(QWidget* parent)
    : QWidget(parent), _target(part(this)), _connection(part(this)), _write_failure(part(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The connection state matters most: it gets the space the others leave.
    layout->addWidget(_target, 2);
    layout->addWidget(_connection, 2);
    layout->addWidget(_write_failure, 3);
}

void StatusLine::show_target(const QString& endpoint, const QString& parent_node_id) {
    _target->setText(endpoint + QStringLiteral("  ") + parent_node_id);
    _target->setToolTip(_target->text());
}

void StatusLine::show_connection(const uagateway::ConnectionStatus& status) {
    _connection->setText(connection_state_text(status));
    _connection->setToolTip(_connection->text());
}

void StatusLine::show_write_failure(const QString& node_id, const QString& reason) {
    _write_failure->setText(QStringLiteral("last failed write (") +
                            clock_time(QDateTime::currentMSecsSinceEpoch()) + QStringLiteral(") ") +
                            node_id + QStringLiteral(": ") + reason);
    _write_failure->setToolTip(_write_failure->text());
}

}  // namespace uaviewer
