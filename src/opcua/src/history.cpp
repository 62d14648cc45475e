#include "history.hpp"

#include <algorithm>
#include <atomic>

namespace opcua::detail {
namespace {

uint64_t new_generation() {
    static std::atomic<uint64_t> last{0};
    return ++last;
}

}  // namespace

HistoryRing::HistoryRing(std::size_t depth)
    : depth_(std::max<std::size_t>(depth, 1)), generation_(new_generation()) {}

void HistoryRing::append(const DataValue& value) {
    const int64_t ticks = value.source_timestamp.ticks;
    while (count_ > 0 && at(end_ - 1).ticks > ticks) {
        drop_newest();
    }
    const double* number = value.value.get_if<double>();
    HistorySample sample{ticks, number ? *number : 0.0, value.status.code, number ? 1u : 0u};
    if (samples_.size() < depth_) {
        // Grows by doubling but never past the depth, so a full ring holds no spare room.
        if (samples_.size() == samples_.capacity()) {
            samples_.reserve(std::min(depth_, std::max<std::size_t>(16, samples_.capacity() * 2)));
        }
        samples_.push_back(sample);
    } else {
        samples_[static_cast<std::size_t>(end_) % depth_] = sample;
    }
    ++end_;
    count_ = std::min(count_ + 1, depth_);
}

void HistoryRing::drop_newest() {
    --end_;
    --count_;
    if (samples_.size() < depth_)
        samples_.pop_back();
}

void HistoryRing::resize(std::size_t depth) {
    depth = std::max<std::size_t>(depth, 1);
    if (depth == depth_)
        return;
    HistoryRing resized(depth);
    auto keep = std::min(count_, depth);
    for (int64_t n = end_ - static_cast<int64_t>(keep); n < end_; ++n) {
        const auto& sample = at(n);
        resized.samples_.push_back(sample);
    }
    resized.samples_.shrink_to_fit();
    // Renumbered from 0, under a new generation.
    resized.count_ = keep;
    resized.end_ = static_cast<int64_t>(keep);
    *this = std::move(resized);
}

int64_t HistoryRing::lower_bound(int64_t ticks) const {
    int64_t low = first();
    int64_t high = end_;
    while (low < high) {
        int64_t middle = low + (high - low) / 2;
        if (at(middle).ticks < ticks)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

int64_t HistoryRing::upper_bound(int64_t ticks) const {
    int64_t low = first();
    int64_t high = end_;
    while (low < high) {
        int64_t middle = low + (high - low) / 2;
        if (at(middle).ticks <= ticks)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

StatusCode make_raw_query(const ReadRawModifiedDetails& details, RawQuery& query) {
    // Values are never modified here, so there is no modified history to read.
    if (details.is_read_modified)
        return status::BadHistoryOperationUnsupported;
    const bool has_start = details.start_time.ticks != 0;
    const bool has_end = details.end_time.ticks != 0;
    const bool has_count = details.num_values_per_node != 0;
    // Two of start, end and count say where a read begins and when it stops.
    if (int(has_start) + int(has_end) + int(has_count) < 2)
        return status::BadHistoryOperationInvalid;
    query.bounds = details.return_bounds;
    query.values_per_call = details.num_values_per_node;
    if (has_start) {
        query.from = details.start_time.ticks;
        if (has_end)
            query.to = details.end_time.ticks;
        query.forward = !has_end || details.start_time <= details.end_time;
    } else {
        // Only the end and a count: the last values before the end, newest first.
        query.from = details.end_time.ticks;
        query.forward = false;
    }
    return status::Good;
}

namespace {

DataValue sample_value(const HistorySample& sample) {
    DataValue value;
    if (sample.has_value)
        value.value = sample.value;
    value.status = StatusCode(sample.status);
    value.source_timestamp = DateTime{sample.ticks};
    return value;
}

DataValue bound_not_found(int64_t ticks) {
    DataValue value;
    value.status = status::BadBoundNotFound;
    value.source_timestamp = DateTime{ticks};
    return value;
}

// Whether a sample lies at or beyond the end of the span, where reading stops.
bool past_end(const RawQuery& query, int64_t ticks) {
    if (!query.to)
        return false;
    const int64_t to = *query.to;
    // A span of one instant holds the values at that time.
    if (to == query.from)
        return ticks > to;
    return query.forward ? ticks >= to : ticks <= to;
}

// The next value of the read and the cursor moved past it; nullopt when the read is done.
std::optional<DataValue> step(const HistoryRing& ring, const RawQuery& query, RawCursor& cursor) {
    if (cursor.done)
        return std::nullopt;
    if (cursor.start_bound_missing) {
        cursor.start_bound_missing = false;
        return bound_not_found(query.from);
    }
    // Reading forward past samples the ring has let go since the last call resumes at the
    // oldest kept; reading backward into them finds the history's beginning.
    if (query.forward)
        cursor.next = std::max(cursor.next, ring.first());
    else
        cursor.next = std::min(cursor.next, ring.end() - 1);
    bool inside = cursor.next >= ring.first() && cursor.next < ring.end();
    if (!inside) {
        cursor.done = true;
        if (query.bounds && query.to)
            return bound_not_found(*query.to);
        return std::nullopt;
    }
    const auto& sample = ring.at(cursor.next);
    if (past_end(query, sample.ticks)) {
        cursor.done = true;
        // The first sample beyond the span is its end bound.
        if (query.bounds)
            return sample_value(sample);
        return std::nullopt;
    }
    cursor.next += query.forward ? 1 : -1;
    return sample_value(sample);
}

}  // namespace

RawCursor start_raw_read(const HistoryRing& ring, const RawQuery& query) {
    RawCursor cursor;
    cursor.generation = ring.generation();
    if (query.forward) {
        cursor.next = ring.lower_bound(query.from);
        bool at_start = cursor.next < ring.end() && ring.at(cursor.next).ticks == query.from;
        // The start bound is the value at the start time or else the last one before it.
        if (query.bounds && !at_start) {
            if (cursor.next > ring.first())
                --cursor.next;
            else
                cursor.start_bound_missing = true;
        }
    } else {
        cursor.next = ring.upper_bound(query.from) - 1;
        bool at_start = cursor.next >= ring.first() && ring.at(cursor.next).ticks == query.from;
        // Reading backward, the start bound is the first value after the start time.
        if (query.bounds && !at_start) {
            if (cursor.next + 1 < ring.end())
                ++cursor.next;
            else
                cursor.start_bound_missing = true;
        }
    }
    return cursor;
}

bool read_raw(const HistoryRing& ring, const RawQuery& query, RawCursor& cursor, std::size_t limit,
              std::vector<DataValue>& out) {
    for (std::size_t taken = 0; taken < limit; ++taken) {
        auto value = step(ring, query, cursor);
        if (!value)
            return false;
        out.push_back(std::move(*value));
    }
    RawCursor ahead = cursor;
    return step(ring, query, ahead).has_value();
}

}  // namespace opcua::detail
