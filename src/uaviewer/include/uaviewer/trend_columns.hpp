#pragma once
// One line of the trend thinned to its pixel columns and kept from one redraw to the next.
//
// Columns are aligned on absolute time: column k of width w covers [k*w, (k+1)*w). While the
// view follows the clock the same values stay in the same column, so advancing time only drops
// the oldest columns and thins the newest again; everything is thinned afresh only when the
// width of a column changes or the points change other than by growing at the end (a back-fill,
// values dropped for age).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "tsvault/tsdata.hpp"

namespace uaviewer {

// Whether a point is drawn: a Good status and a number; anything else leaves a gap in the line.
bool drawable(const tsvault::TsPoint& point);

class LineColumns {
  public:
    struct Pick {
        tsvault::TsPoint point;
        bool starts_piece = false;  // the line is broken before it: a gap, or the first point
        bool operator==(const Pick& other) const {
            return point.time == other.point.time && point.value == other.point.value &&
                   point.status == other.point.status && starts_piece == other.starts_piece;
        }
    };

    // Brings the columns [first, first + count) of `width` up to date with points (in time order;
    // revision as TrendStore::revision). Throws std::invalid_argument for a width or count that
    // is not positive.
    void update(std::span<const tsvault::TsPoint> points, std::size_t revision,
                std::chrono::microseconds width, std::int64_t first, std::int64_t count);

    // What is drawn, in time order: the nearest drawable point before the columns, per column
    // and per run of drawable values its first, lowest, highest and last point, and the nearest
    // drawable point after the columns (so the line runs to the chart's edges).
    std::vector<Pick> picks() const;
    // The same in two parts: everything before the newest column, and the rest.
    std::vector<Pick> settled_picks() const;
    std::vector<Pick> newest_picks() const;
    // Changes whenever a pick before the newest column changes.
    std::size_t settled_revision() const { return _settled_revision; }

  private:
    struct Column {
        std::int64_t index;
        std::vector<Pick> picks;
    };

    void _thin(std::span<const tsvault::TsPoint> points, std::int64_t from, std::int64_t to,
               std::deque<Column>& out) const;
    std::int64_t _column_of(tsvault::Timestamp time) const;
    tsvault::Timestamp _start_of(std::int64_t column) const;

    std::chrono::microseconds _width{0};
    std::size_t _revision = 0;
    std::size_t _seen = 0;              // points thinned so far
    std::int64_t _first = 0, _end = 0;  // the columns thinned: [_first, _end)
    std::deque<Column> _columns;        // those that hold a point, in order
    std::vector<Pick> _before, _after;  // the edge points, none or one each
    std::size_t _settled_revision = 0;
};

}  // namespace uaviewer
