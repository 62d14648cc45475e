#pragma once
// Archived values: (tag id, time, value) rows, one time stamp per write.
#include <cstdint>
#include <span>

#include "tsvault/conn.hpp"

namespace tsvault {

// Stores values[i] for tag_ids[i], all with one time stamp, in a single statement: either every
// row is stored or none. A row whose tag already has a value at that time is skipped, so a call
// repeated with the same time stamp (after a commit whose outcome was unknown) is stored once.
// NaN and infinities are stored as they are. Returns the number of rows stored.
//
// Throws std::invalid_argument, before anything is sent, when the lists differ in length;
// StatementError when a tag id does not exist (0 never does), nothing stored;
// ConnectionError when the server cannot be reached.
std::int64_t write_tsdata(Connection& conn, std::span<const std::int64_t> tag_ids,
                          std::span<const double> values, Timestamp time);

// The same, stamped with current_time() at the call.
std::int64_t write_tsdata(Connection& conn, std::span<const std::int64_t> tag_ids,
                          std::span<const double> values);

}  // namespace tsvault
