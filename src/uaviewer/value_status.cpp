#include "uaviewer/value_status.hpp"

#include <QApplication>
#include <QDateTime>
#include <QPalette>
#include <QTableWidgetItem>

#include "zeb/zeb_library.hpp"

namespace uaviewer {

QString value_tooltip(quint32 status, qint64 source_time_ms) {
    return QString::fromStdString(zeb::status_name(status)) + QStringLiteral(", source time ") +
           QDateTime::fromMSecsSinceEpoch(source_time_ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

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

void ValueStatus::take(const QVector<uagateway::TagSample>& samples) {
    // Each node's samples come oldest first: the last one wins.
    for (const auto& sample : samples)
        _latest.insert(sample.node_id, {sample.status, sample.source_time_ms});
}

void ValueStatus::present(const QString& node_id, QTableWidgetItem& item) const {
    const auto found = _latest.constFind(node_id);
    if (found != _latest.constEnd())
        item.setToolTip(value_tooltip(found->status, found->source_time_ms));
    const bool fresh = _live && (found == _latest.constEnd() || is_good(found->status));
    QFont font = item.font();
    font.setItalic(!fresh);
    item.setFont(font);
    if (fresh)
        item.setData(Qt::ForegroundRole, QVariant());
    else
        item.setForeground(greyed_text());
}

}  // namespace uaviewer
