#pragma once
// The values of the trended tags: what the worker published while the trend was open, merged
// with what history had from before. Each tag's points are kept in time order with one point per
// time stamp, so a value that arrives both live and from history is kept once.
#include <chrono>
#include <cstddef>
#include <map>
#include <span>
#include <vector>

#include <QString>
#include <QStringList>
#include <QVector>

#include "tsvault/tsdata.hpp"
#include "uagateway/opc_zeb_worker.hpp"

namespace uaviewer {

class TrendStore {
  public:
    // Eight hours of one value a second per tag at least; a faster plant keeps as much of those
    // eight hours as the capacity holds.
    static constexpr std::chrono::hours default_retention{8};
    static constexpr std::size_t default_capacity = 4 * 8 * 3600;

    explicit TrendStore(QStringList node_ids,
                        std::chrono::microseconds retention = default_retention,
                        std::size_t capacity_per_tag = default_capacity);

    const QStringList& node_ids() const { return _node_ids; }

    // Takes the samples of the trended tags and ignores the rest. Returns whether any was new.
    bool add_live(const QVector<uagateway::TagSample>& samples);

    // Merges history (in time order, its times cut to the millisecond as live times are) into a
    // tag's points; where both have a point at the same time, the one already held stays. Does
    // nothing for a tag that is not trended.
    void merge(const QString& node_id, std::span<const tsvault::TsPoint> history);

    // The tag's points in time order; empty for a tag that is not trended.
    std::span<const tsvault::TsPoint> points(const QString& node_id) const;

    // Changes whenever a point is inserted anywhere but at the end of its tag, or points are
    // dropped or merged: while it stays, every point held before stays at its index.
    std::size_t revision() const { return _revision; }

  private:
    void _add(std::vector<tsvault::TsPoint>& points, const tsvault::TsPoint& point);
    void _trim(std::vector<tsvault::TsPoint>& points);

    QStringList _node_ids;
    std::chrono::microseconds _retention;
    std::size_t _capacity;
    std::map<QString, std::vector<tsvault::TsPoint>> _points;
    std::size_t _revision = 0;
};

// A sample as a point of the trend: its source time (to the millisecond), value and status.
tsvault::TsPoint to_point(const uagateway::TagSample& sample);

}  // namespace uaviewer
