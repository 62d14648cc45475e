#include "uaviewer/trend_store.hpp"

#include <algorithm>
#include <utility>

namespace uaviewer {
namespace {

bool earlier(const tsvault::TsPoint& a, const tsvault::TsPoint& b) {
    return a.time < b.time;
}

}  // namespace

tsvault::TsPoint to_point(const uagateway::TagSample& sample) {
    return {tsvault::Timestamp(std::chrono::milliseconds(sample.source_time_ms)), sample.value,
            sample.status};
}

TrendStore::TrendStore(QStringList node_ids, std::chrono::microseconds retention,
                       std::size_t capacity_per_tag)
    : _node_ids(std::move(node_ids)), _retention(retention), _capacity(capacity_per_tag) {
    for (const QString& node_id : _node_ids) {
        _points[node_id];
    }
}

bool TrendStore::add_live(const QVector<uagateway::TagSample>& samples) {
    bool added = false;
    for (const uagateway::TagSample& sample : samples) {
        const auto found = _points.find(sample.node_id);
        if (found == _points.end()) {
            continue;
        }
        const std::size_t before = found->second.size();
        _add(found->second, to_point(sample));
        added = added || found->second.size() != before;
        _trim(found->second);
    }
    return added;
}

void TrendStore::_add(std::vector<tsvault::TsPoint>& points, const tsvault::TsPoint& point) {
    // Values come in time order; one older than the newest (after a reconnect) goes to its place.
    if (points.empty() || points.back().time < point.time) {
        points.push_back(point);
        return;
    }
    const auto at = std::lower_bound(points.begin(), points.end(), point, earlier);
    if (at == points.end() || at->time != point.time) {
        points.insert(at, point);
        ++_revision;
    }
}

void TrendStore::merge(const QString& node_id, std::span<const tsvault::TsPoint> history) {
    const auto found = _points.find(node_id);
    if (found == _points.end() || history.empty()) {
        return;
    }
    std::vector<tsvault::TsPoint>& held = found->second;
    std::vector<tsvault::TsPoint> merged;
    merged.reserve(held.size() + history.size());
    auto mine = held.begin();
    for (tsvault::TsPoint point : history) {
        // Live values carry their time to the millisecond; history is cut to match, so that a
        // value both have is recognised as one.
        point.time = std::chrono::floor<std::chrono::milliseconds>(point.time);
        while (mine != held.end() && mine->time < point.time) {
            merged.push_back(*mine++);
        }
        if (mine != held.end() && mine->time == point.time) {
            continue;  // held already: the live value stays
        }
        if (merged.empty() || merged.back().time < point.time) {
            merged.push_back(point);
        }
    }
    merged.insert(merged.end(), mine, held.end());
    held = std::move(merged);
    ++_revision;
    _trim(held);
}

std::span<const tsvault::TsPoint> TrendStore::points(const QString& node_id) const {
    const auto found = _points.find(node_id);
    if (found == _points.end()) {
        return {};
    }
    return found->second;
}

void TrendStore::_trim(std::vector<tsvault::TsPoint>& points) {
    // Trimmed in batches of an eighth of the capacity, so that a steady stream of values moves
    // the vector once in a while rather than on every value.
    if (points.empty()) {
        return;
    }
    const tsvault::Timestamp oldest_kept = points.back().time - _retention;
    const std::size_t slack = _capacity / 8 + 1;
    const bool too_many = points.size() > _capacity + slack;
    const bool too_old = points.size() > slack && points[slack - 1].time < oldest_kept;
    if (!too_many && !too_old) {
        return;
    }
    auto first_kept = std::lower_bound(points.begin(), points.end(),
                                       tsvault::TsPoint{.time = oldest_kept}, earlier);
    if (static_cast<std::size_t>(points.end() - first_kept) > _capacity) {
        first_kept = points.end() - static_cast<std::ptrdiff_t>(_capacity);
    }
    points.erase(points.begin(), first_kept);
    ++_revision;
}

}  // namespace uaviewer
