#pragma once
// Reading a trend's past off the window's thread: the read runs on Qt's thread pool with a
// source made there, and the window picks up the result when the future finishes.
#include <vector>

#include <QFuture>
#include <QString>
#include <QStringList>

#include "uaviewer/history_source.hpp"

namespace uaviewer {

struct Backfill {
    tsvault::Timestamp from{}, to{};
    QStringList node_ids;
    std::vector<std::vector<tsvault::TsPoint>> points;  // one list per node id, in time order
    QString error;  // why some or all of the history is missing; empty when none is
};

// Reads every tag's values from `from` to `to` from a source made by `history`. A tag whose read
// fails has no points, and the first failure is kept in `error`; a source that cannot answer at
// all ends the read there.
QFuture<Backfill> start_backfill(HistoryFactory history, QStringList node_ids,
                                 tsvault::Timestamp from, tsvault::Timestamp to);

}  // namespace uaviewer
