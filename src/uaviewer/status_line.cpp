#include "uaviewer/status_line.hpp"

#include <QDateTime>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace uaviewer {

namespace {

QString clock_time(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm:ss"));
}

// A label that takes the width its text needs when there is room and gives it up, down to
// nothing, when the window is narrowed; its tooltip shows the whole text.
QLabel* part(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setMinimumWidth(1);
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
    // When the window narrows, the server's name gives way before the connection state does.
    _target->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* where = new QHBoxLayout;
    where->setSpacing(16);
    where->addWidget(_target, 1);
    where->addWidget(_connection);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addLayout(where);
    // A line of its own, once there is a failed write: it names the node, the value's refusal
    // and the time, which would crowd out the connection state beside it.
    layout->addWidget(_write_failure);
    _write_failure->hide();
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
    _write_failure->show();
}

}  // namespace uaviewer
