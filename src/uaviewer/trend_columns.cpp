/*
 * Splits one tag's time-ordered points into columns of equal width on absolute time and keeps, for
 * each column, the points append_extremes picks from each run of drawable values, so a line needs
 * only a few points per pixel column. update is called on each render with the store's points and
 * revision. When the width and revision are unchanged and the points only grew, it keeps the
 * columns already thinned and thins again only the newest column and any column a new point
 * reached; otherwise it starts over. settled_picks and newest_picks split the picks at the newest
 * column, and settled_revision is raised at each step that can change the settled side.
 */
#include "uaviewer/trend_columns.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "uaviewer/decimate.hpp"

namespace uaviewer {

using tsvault::Timestamp;
using tsvault::TsPoint;

bool drawable(const TsPoint& point) {
    // Good statuses have both top bits clear; Uncertain and Bad leave a gap.
    return (point.status & 0xC0000000u) == 0 && std::isfinite(point.value);
}

namespace {

// Comparator for lower_bound on time-ordered points: it finds the first point at or after a time.
bool earlier(const TsPoint& point, Timestamp time) {
    return point.time < time;
}

// Whether the line is broken before points[index].
bool starts_piece(std::span<const TsPoint> points, std::size_t index) {
    // Index 0 counts as broken, since no point comes before it.
    return index == 0 || !drawable(points[index - 1]);
}

}  // namespace

std::int64_t LineColumns::_column_of(Timestamp time) const {
    const std::int64_t at = time.time_since_epoch().count();
    const std::int64_t width = _width.count();
    // Example: at = -5 and width = 10 give -5 / 10 = 0 with remainder -5 in C++, so the column is
    // -1, which starts at -10.
    return at / width - (at % width < 0 ? 1 : 0);  // rounded down, before 1970 too
}

Timestamp LineColumns::_start_of(std::int64_t column) const {
    return Timestamp(column * _width);
}

void LineColumns::update(std::span<const TsPoint> points, std::size_t revision,
                         std::chrono::microseconds width, std::int64_t first, std::int64_t count) {
    // Both must be positive: width is a divisor in _column_of, and a view of no columns has no
    // newest column.
    if (width.count() <= 0 || count <= 0) {
        throw std::invalid_argument("trend columns: " + std::to_string(count) + " columns of " +
                                    std::to_string(width.count()) + " us; both must be positive");
    }
    const std::int64_t end = first + count;
    // Kept columns are valid only at the same width and revision, with no fewer points than were
    // seen, because the revision promises that earlier points kept their indices.
    const bool grown_only = width == _width && revision == _revision && _seen <= points.size();
    // A view that does not overlap the old one keeps nothing either.
    if (!grown_only || end <= _first || first >= _end) {
        _width = width;
        _revision = revision;
        _columns.clear();
        _first = _end = first;
        ++_settled_revision;
    }
    // Drop what left the view.
    while (!_columns.empty() && _columns.front().index < first) {
        _columns.pop_front();
        ++_settled_revision;
    }
    while (!_columns.empty() && _columns.back().index >= end) {
        _columns.pop_back();
    }
    // A view that moved back in time thins the columns it reached.
    if (first < _first) {
        std::deque<Column> earlier_columns;
        _thin(points, first, _first, earlier_columns);
        _columns.insert(_columns.begin(), earlier_columns.begin(), earlier_columns.end());
        ++_settled_revision;
    }
    // Thinned again: the newest column held (it may have grown) and any a new point reached.
    std::int64_t redo = std::max(first, std::min(end, _end) - 1);
    if (_seen < points.size()) {
        // A point not seen before pulls redo back to its own column, but never before the view.
        redo = std::min(redo, std::max(first, _column_of(points[_seen].time)));
    }
    // Redoing anything short of the newest column changes the settled picks.
    if (redo < end - 1) {
        ++_settled_revision;
    }
    while (!_columns.empty() && _columns.back().index >= redo) {
        _columns.pop_back();
    }
    _thin(points, redo, end, _columns);
    _first = first;
    _end = end;
    // The next update finds its first new point at this index.
    _seen = points.size();

    // The edges: the nearest point on each side, if it is drawn.
    std::vector<Pick> before;
    _after.clear();
    const auto begin_at = std::lower_bound(points.begin(), points.end(), _start_of(first), earlier);
    // The last point before the view joins the first column, so the line enters from the left
    // edge.
    if (begin_at != points.begin() && drawable(*(begin_at - 1))) {
        before.push_back({*(begin_at - 1), true});
    }
    if (before != _before) {
        _before = std::move(before);
        ++_settled_revision;
    }
    const auto end_at = std::lower_bound(begin_at, points.end(), _start_of(end), earlier);
    // The first point from the view's end on is rebuilt on every update and counts as newest, so
    // it never raises settled_revision.
    if (end_at != points.end() && drawable(*end_at)) {
        _after.push_back(
            {*end_at, starts_piece(points, static_cast<std::size_t>(end_at - points.begin()))});
    }
}

void LineColumns::_thin(std::span<const TsPoint> points, std::int64_t from, std::int64_t to,
                        std::deque<Column>& out) const {
    if (from >= to) {
        return;
    }
    // Only points in [start of from, start of to) are thinned.
    auto at = std::lower_bound(points.begin(), points.end(), _start_of(from), earlier);
    const auto stop = std::lower_bound(at, points.end(), _start_of(to), earlier);
    std::vector<TsPoint> kept;
    while (at != stop) {
        const std::int64_t index = _column_of(at->time);
        const auto column_end = std::lower_bound(at, stop, _start_of(index + 1), earlier);
        Column column{index, {}};
        // Each run of drawn values in the column on its own, so no line crosses a gap.
        for (auto run = at; run != column_end;) {
            run = std::find_if(run, column_end, drawable);
            const auto run_end = std::find_if_not(run, column_end, drawable);
            if (run == run_end) {
                break;
            }
            kept.clear();
            append_extremes(std::span<const TsPoint>(run, run_end), kept);
            // Only a run's first pick may break the line, and only when the point before it is not
            // drawable; a run cut by a column boundary continues the line from the previous
            // column.
            const bool broken =
                starts_piece(points, static_cast<std::size_t>(run - points.begin()));
            for (std::size_t i = 0; i < kept.size(); ++i) {
                column.picks.push_back({kept[i], i == 0 && broken});
            }
            run = run_end;
        }
        if (!column.picks.empty()) {
            out.push_back(std::move(column));
        }
        at = column_end;
    }
}

std::vector<LineColumns::Pick> LineColumns::picks() const {
    std::vector<Pick> all = settled_picks();
    const std::vector<Pick> newest = newest_picks();
    all.insert(all.end(), newest.begin(), newest.end());
    if (!all.empty()) {
        // Whatever comes first begins a piece.
        all.front().starts_piece = true;
    }
    return all;
}

std::vector<LineColumns::Pick> LineColumns::settled_picks() const {
    std::vector<Pick> settled(_before);
    for (const Column& column : _columns) {
        // Every column except the newest, at _end - 1, is settled.
        if (column.index < _end - 1) {
            settled.insert(settled.end(), column.picks.begin(), column.picks.end());
        }
    }
    if (!settled.empty()) {
        settled.front().starts_piece = true;
    }
    return settled;
}

std::vector<LineColumns::Pick> LineColumns::newest_picks() const {
    std::vector<Pick> newest;
    // The newest column exists only if it held a drawable point.
    if (!_columns.empty() && _columns.back().index == _end - 1) {
        newest = _columns.back().picks;
    }
    newest.insert(newest.end(), _after.begin(), _after.end());
    return newest;
}

}  // namespace uaviewer
