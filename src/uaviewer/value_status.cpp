#include "uaviewer/value_status.hpp"

#include <utility>

#include <QApplication>
#include <QDateTime>
#include <QFont>
#include <QPalette>

#include "zeb/zeb_library.hpp"

namespace uaviewer {

namespace {

// Halfway between the text and its background: plainly set apart, still readable, in a light or
// a dark scheme alike.
QColor greyed_text() {
    const QPalette palette = QApplication::palette();
    const QColor text = palette.color(QPalette::Active, QPalette::Text);
    const QColor base = palette.color(QPalette::Active, QPalette::Base);
    return QColor((text.red() + base.red()) / 2, (text.green() + base.green()) / 2,
                  (text.blue() + base.blue()) / 2);
}

}  // namespace

QString value_tooltip(quint32 status, qint64 source_time_ms) {
    return QString::fromStdString(zeb::status_name(status)) + QStringLiteral(", source time ") +
           QDateTime::fromMSecsSinceEpoch(source_time_ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

bool ValueStatus::take(const QVector<uagateway::TagSample>& samples) {
    bool look_changed = false;
    // Each node's samples come oldest first: the last one wins.
    for (const auto& sample : samples) {
        auto found = _latest.find(sample.node_id);
        if (found == _latest.end()) {
            look_changed = look_changed || !is_good(sample.status);
            _latest.insert(sample.node_id, {sample.status, sample.source_time_ms});
            continue;
        }
        look_changed = look_changed || is_good(found->status) != is_good(sample.status);
        *found = {sample.status, sample.source_time_ms};
    }
    return look_changed;
}

QVariant ValueStatus::data(const QString& node_id, int role) const {
    if (role != Qt::ToolTipRole && role != Qt::ForegroundRole && role != Qt::FontRole)
        return {};
    const auto found = _latest.constFind(node_id);
    if (role == Qt::ToolTipRole) {
        if (found == _latest.constEnd())
            return {};
        return value_tooltip(found->status, found->source_time_ms);
    }
    const bool fresh = _live && (found == _latest.constEnd() || is_good(found->status));
    if (fresh)
        return {};
    if (role == Qt::ForegroundRole)
        return QBrush(greyed_text());
    QFont italic;
    italic.setItalic(true);
    return italic;
}

ValueItem::ValueItem(const QString& text, QString node_id, const ValueStatus& status)
    : QTableWidgetItem(text), _node_id(std::move(node_id)), _status(status) {}

QVariant ValueItem::data(int role) const {
    QVariant look = _status.data(_node_id, role);
    return look.isValid() ? look : QTableWidgetItem::data(role);
}

}  // namespace uaviewer
