#pragma once
// How the value column shows a value's quality: a value whose status is not Good, or any value
// while the connection is down, is greyed and in italics, so that a stopped plant's frozen values
// do not look healthy; every value's tooltip names its status and source time.
#include <QHash>
#include <QString>
#include <QVector>

#include "uagateway/opc_zeb_worker.hpp"

class QTableWidgetItem;

namespace uaviewer {

class ValueStatus {
  public:
    // Keeps the latest status and source time of each node among the samples.
    void take(const QVector<uagateway::TagSample>& samples);
    // While the connection is down every value shown is frozen, whatever its last status.
    void set_live(bool live) { _live = live; }
    // Styles a value cell of node_id after its latest status and the connection.
    void present(const QString& node_id, QTableWidgetItem& item) const;

  private:
    struct Latest {
        quint32 status = 0;
        qint64 source_time_ms = 0;
    };
    QHash<QString, Latest> _latest;
    bool _live = true;
};

// "UncertainLastUsableValue, source time 2026-12-13T11:32:14.123Z"
QString value_tooltip(quint32 status, qint64 source_time_ms);

// Good is every code whose two severity bits are clear.
inline bool is_good(quint32 status) {
    return (status & 0xC0000000u) == 0;
}

}  // namespace uaviewer
