/*
 * Saves a trend in two forms: the store's points in a span as CSV text, built with tsvault's
 * csv_header and csv_line, and a widget's grab encoded as PNG. Both contents are built in memory
 * first and then handed to save_atomically, which throws std::runtime_error naming the file and
 * QSaveFile's error.
 */
#include "uaviewer/trend_export.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <QBuffer>
#include <QPixmap>
#include <QSaveFile>

#include "tsvault/csv.hpp"

namespace uaviewer {
namespace {

void save_atomically(const QString& file, const QByteArray& content) {
    QSaveFile out(file);
    // QSaveFile replaces the target only on commit, so a failed open, a short write or a failed
    // commit leaves it untouched.
    if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size() || !out.commit()) {
        throw std::runtime_error("cannot write " + file.toStdString() + ": " +
                                 out.errorString().toStdString());
    }
}

}  // namespace

std::string trend_csv(const TrendStore& store, tsvault::Timestamp from, tsvault::Timestamp to) {
    struct Row {
        // The tag's index in node_ids, used to name the tag column.
        int tag;
        tsvault::TsPoint point;
    };
    std::vector<Row> rows;
    for (int tag = 0; tag < store.node_ids().size(); ++tag) {
        const auto points = store.points(store.node_ids()[tag]);
        // This finds the first point at or after from; the loop stops after to, so both ends are
        // included.
        const auto first =
            std::lower_bound(points.begin(), points.end(), from,
                             [](const tsvault::TsPoint& point, tsvault::Timestamp time) {
                                 return point.time < time;
                             });
        for (auto point = first; point != points.end() && point->time <= to; ++point) {
            rows.push_back({tag, *point});
        }
    }
    // stable_sort keeps rows with equal times in the order they were gathered, which is node_ids
    // order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.point.time < b.point.time; });
    std::vector<std::string> tags;
    for (const QString& node_id : store.node_ids()) {
        tags.push_back(node_id.toStdString());
    }
    std::string csv = tsvault::csv_header();
    for (const Row& row : rows) {
        csv += tsvault::csv_line(tags[static_cast<std::size_t>(row.tag)], row.point);
    }
    return csv;
}

void write_trend_csv(const TrendStore& store, tsvault::Timestamp from, tsvault::Timestamp to,
                     const QString& file) {
    const std::string csv = trend_csv(store, from, to);
    save_atomically(file, QByteArray::fromStdString(csv));
}

void write_png(QWidget& widget, const QString& file) {
    QByteArray png;
    QBuffer buffer(&png);
    // The PNG is encoded into this buffer first, so a failed grab or encode throws before the
    // target file is opened.
    buffer.open(QIODevice::WriteOnly);
    if (!widget.grab().save(&buffer, "PNG")) {
        throw std::runtime_error("cannot draw the picture for " + file.toStdString());
    }
    save_atomically(file, png);
}

}  // namespace uaviewer
