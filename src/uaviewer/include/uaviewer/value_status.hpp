#pragma once
// How the value column shows a value's quality: a value whose status is not Good, or any value
// while the connection is down, is greyed and in italics, so that a stopped plant's frozen values
// do not look healthy; every value's tooltip names its status and source time.
//
// The look is worked out when the view asks for it, not stored in each cell: a large group
// replaces thousands of cells every pass, and only the few on screen are ever drawn.
#include <QHash>
#include <QString>
#include <QTableWidgetItem>
#include <QVariant>
#include <QVector>

#include "uagateway/opc_zeb_worker.hpp"

namespace uaviewer {

class ValueStatus {
  public:
    // Keeps the latest status and source time of each node among the samples; true when the look
    // of a value changed, so that the table must be drawn again.
    bool take(const QVector<uagateway::TagSample>& samples);
    // While the connection is down every value shown is frozen, whatever its last status.
    void set_live(bool live) { _live = live; }
    // The tooltip, text colour and font of node_id's value cell; an invalid QVariant for the
    // table's own.
    QVariant data(const QString& node_id, int role) const;

  private:
    struct Latest {
        quint32 status = 0;
        qint64 source_time_ms = 0;
    };
    QHash<QString, Latest> _latest;
    bool _live = true;
};

// A value cell whose look follows its node's status.
class ValueItem : public QTableWidgetItem {
  public:
    ValueItem(const QString& text, QString node_id, const ValueStatus& status);
    QVariant data(int role) const override;

  private:
    QString _node_id;
    const ValueStatus& _status;
};

// "UncertainLastUsableValue, source time 2026-12-13T11:32:14.123Z"
QString value_tooltip(quint32 status, qint64 source_time_ms);

// Good is every code whose two severity bits are clear.
inline bool is_good(quint32 status) {
    return (status & 0xC0000000u) == 0;
}

}  // namespace uaviewer
