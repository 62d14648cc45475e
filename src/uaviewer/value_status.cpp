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

void ValueStatus::take(const QVector<uagateway::TagSample>& samples) {
    // Each node's samples come oldest first: the last one wins.
    for (const auto& sample : samples)
        _latest.insert(sample.node_id, {sample.status, sample.source_time_ms});
}

void ValueStatus::present(const QString& node_id, QTableWidgetItem& item) const {
    const auto found = _latest.constFind(node_id);
    if (found == _latest.constEnd())
        return;
    item.setToolTip(value_tooltip(found->status, found->source_time_ms));
    const bool good = is_good(found->status);
    QFont font = item.font();
    font.setItalic(!good);
    item.setFont(font);
    if (good)
        item.setData(Qt::ForegroundRole, QVariant());
    else
        item.setForeground(QApplication::palette().color(QPalette::Disabled, QPalette::Text));
}

}  // namespace uaviewer
