#include "uaviewer/decimate.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

namespace uaviewer {
namespace {

using tsvault::Timestamp;

// The column of a time, the span's ends clamping what lies outside.
class Columns {
  public:
    Columns(Timestamp from, Timestamp to, int columns)
        : _from(from), _width(static_cast<double>((to - from).count())), _columns(columns) {}

    int of(Timestamp time) const {
        if (_width <= 0) {
            return 0;
        }
        const double at =
            std::floor(static_cast<double>((time - _from).count()) / _width * _columns);
        return static_cast<int>(std::clamp(at, 0.0, static_cast<double>(_columns - 1)));
    }

    // Times that surely lie in the column (within a microsecond of its true edges, which of()
    // decides).
    std::pair<Timestamp, Timestamp> bounds(int column) const {
        if (_width <= 0) {
            return {Timestamp::max(), Timestamp::min()};  // holds nothing: of() decides
        }
        const auto edge = [&](double at) {
            return _from + std::chrono::microseconds(
                               static_cast<std::int64_t>(std::ceil(at * _width / _columns)) + 1);
        };
        const Timestamp start = column == 0 ? Timestamp::min() : edge(column);
        const Timestamp end = column == _columns - 1
                                  ? Timestamp::max()
                                  : edge(column + 1) - std::chrono::microseconds(2);
        return {start, end};
    }

  private:
    Timestamp _from;
    double _width;
    int _columns;
};

// The first, lowest, highest and last point of one column, as indices into the input.
struct ColumnPicks {
    std::size_t first, lowest, highest, last;

    explicit ColumnPicks(std::size_t index)
        : first(index), lowest(index), highest(index), last(index) {}

    void take(std::span<const tsvault::TsPoint> points, std::size_t index) {
        last = index;
        const double value = points[index].value;
        // A NaN first point is replaced by the first real one; NaN never wins a comparison.
        if (value < points[lowest].value || std::isnan(points[lowest].value)) {
            lowest = index;
        }
        if (value > points[highest].value || std::isnan(points[highest].value)) {
            highest = index;
        }
    }

    void append_to(std::vector<tsvault::TsPoint>& out,
                   std::span<const tsvault::TsPoint> points) const {
        std::array<std::size_t, 4> picks{first, lowest, highest, last};
        std::sort(picks.begin(), picks.end());
        const auto end = std::unique(picks.begin(), picks.end());
        for (auto pick = picks.begin(); pick != end; ++pick) {
            out.push_back(points[*pick]);
        }
    }
};

}  // namespace

std::vector<tsvault::TsPoint> decimate(std::span<const tsvault::TsPoint> points, Timestamp from,
                                       Timestamp to, int columns) {
    if (columns <= 0) {
        throw std::invalid_argument("decimate: " + std::to_string(columns) +
                                    " columns; at least one is needed");
    }
    if (from > to) {
        throw std::invalid_argument("decimate: the span starts after its end");
    }
    std::vector<tsvault::TsPoint> out;
    if (points.empty()) {
        return out;
    }
    out.reserve(std::min(points.size(), static_cast<std::size_t>(columns) * 4));
    const Columns grid(from, to, columns);
    ColumnPicks picks(0);
    // The column is worked out only where a point may have left it: before its start or from
    // the first time the column is known to end before.
    int column = grid.of(points[0].time);
    auto [column_start, column_end] = grid.bounds(column);
    for (std::size_t i = 1; i < points.size(); ++i) {
        const Timestamp time = points[i].time;
        if (time >= column_start && time < column_end) {
            picks.take(points, i);
            continue;
        }
        const int next = grid.of(time);
        if (next == column) {
            picks.take(points, i);
            continue;
        }
        picks.append_to(out, points);
        picks = ColumnPicks(i);
        column = next;
        std::tie(column_start, column_end) = grid.bounds(column);
    }
    picks.append_to(out, points);
    return out;
}

void append_extremes(std::span<const tsvault::TsPoint> points, std::vector<tsvault::TsPoint>& out) {
    if (points.empty()) {
        return;
    }
    ColumnPicks picks(0);
    for (std::size_t i = 1; i < points.size(); ++i) {
        picks.take(points, i);
    }
    picks.append_to(out, points);
}

}  // namespace uaviewer
