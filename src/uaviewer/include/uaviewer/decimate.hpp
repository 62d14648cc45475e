#pragma once
// Thinning a time series to the width of a plot: per pixel column its first, lowest, highest and
// last point, so that the line drawn from the few points covers the same pixels as the line drawn
// from all of them. A spike of a single sample survives; nothing is averaged away.
#include <span>
#include <vector>

#include "tsvault/tsdata.hpp"

namespace uaviewer {

// points: in time order. The span from..to is cut into `columns` equal columns; a point before
// `from` counts to the first column, one after `to` to the last. Returns, column by column, the
// first, lowest, highest and last point of each (each point once, in time order), so the first
// and the last point of the input are always kept and a column of one point keeps that point.
// NaN values are never chosen as lowest or highest. Throws std::invalid_argument when columns is
// not positive or from is after to.
std::vector<tsvault::TsPoint> decimate(std::span<const tsvault::TsPoint> points,
                                       tsvault::Timestamp from, tsvault::Timestamp to, int columns);

// Appends the first, lowest, highest and last of points (one column's worth, in time order), each
// point once, in time order. Nothing for no points.
void append_extremes(std::span<const tsvault::TsPoint> points, std::vector<tsvault::TsPoint>& out);

}  // namespace uaviewer
