#pragma once
// The recent history of a Double variable: a ring of its last `depth` values in time order, and
// the reading of a span of it (forward or backward, with bounding values) in pieces that a
// continuation point can resume.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "opcua/messages.hpp"
#include "opcua/types.hpp"

namespace opcua::detail {

// 24 bytes a sample: a history of an hour of one-second values costs 86 kB a variable.
struct HistorySample {
    int64_t ticks = 0;  // source time stamp
    double value = 0;
    uint32_t status = 0;
    uint32_t has_value = 0;  // 0 for a value that was not a Double (kept with its status only)
};
static_assert(sizeof(HistorySample) == 24);

class HistoryRing {
  public:
    explicit HistoryRing(std::size_t depth);

    // Appends one value. Source times stay in order: a value older than the newest ones (a clock
    // set back) first drops those newer samples, which no longer fit the timeline.
    void append(const DataValue& value);
    // A new depth keeps the newest samples that fit.
    void resize(std::size_t depth);

    std::size_t depth() const { return depth_; }
    // Changes when the samples are renumbered (a new depth), so that a continuation point into
    // the old numbering is known to be stale.
    uint64_t generation() const { return generation_; }
    std::size_t size() const { return count_; }
    // Bytes reserved for samples; the storage grows with the samples up to the depth.
    std::size_t bytes() const { return samples_.capacity() * sizeof(HistorySample); }

    // Samples are numbered from the first ever appended, so a number stays valid while its
    // sample is kept. first() is the oldest kept, end() one past the newest.
    int64_t first() const { return end_ - static_cast<int64_t>(count_); }
    int64_t end() const { return end_; }
    const HistorySample& at(int64_t number) const {
        return samples_[static_cast<std::size_t>(number) % depth_];
    }
    // The first sample at or after / after `ticks` (end() when none).
    int64_t lower_bound(int64_t ticks) const;
    int64_t upper_bound(int64_t ticks) const;

  private:
    void drop_newest();

    std::vector<HistorySample> samples_;  // sample n lives at n % depth_
    std::size_t depth_;
    std::size_t count_ = 0;
    int64_t end_ = 0;
    uint64_t generation_;
};

// A validated ReadRawModifiedDetails. Reading runs from `from` (inclusive) towards `to`
// (exclusive, unless both are the same time); backward when the span is given in reverse or
// only its end is given.
struct RawQuery {
    bool forward = true;
    int64_t from = 0;
    std::optional<int64_t> to;
    bool bounds = false;
    uint32_t values_per_call = 0;  // 0: all
};

// Checks the details: the good status, or why they cannot be served.
StatusCode make_raw_query(const ReadRawModifiedDetails& details, RawQuery& query);

// Where a read of one node stands, kept in its continuation point between calls.
struct RawCursor {
    uint64_t generation = 0;  // of the ring it numbers samples in
    int64_t next = 0;         // number of the next sample
    bool start_bound_missing = false;
    bool done = false;
};

RawCursor start_raw_read(const HistoryRing& ring, const RawQuery& query);

// Appends up to `limit` values from `cursor` on; true when more remain.
bool read_raw(const HistoryRing& ring, const RawQuery& query, RawCursor& cursor, std::size_t limit,
              std::vector<DataValue>& out);

}  // namespace opcua::detail
