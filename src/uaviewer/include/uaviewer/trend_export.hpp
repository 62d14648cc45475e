#pragma once
// What a trend shows, saved: its values as CSV in the archive export's format, its picture as PNG.
// Both write to a temporary file beside the target and rename it on success, so a failure leaves
// the target as it was.
#include <QString>
#include <QWidget>

#include "uaviewer/trend_store.hpp"

namespace uaviewer {

// The header time,tag,value,status, then every point of the store's tags from `from` to `to`
// (both included) in time order; points of one time follow the order of the store's tags.
std::string trend_csv(const TrendStore& store, tsvault::Timestamp from, tsvault::Timestamp to);

// Writes trend_csv to file; throws std::runtime_error naming the file and the reason.
void write_trend_csv(const TrendStore& store, tsvault::Timestamp from, tsvault::Timestamp to,
                     const QString& file);

// Writes the widget's picture as PNG to file; throws std::runtime_error naming the file.
void write_png(QWidget& widget, const QString& file);

}  // namespace uaviewer
