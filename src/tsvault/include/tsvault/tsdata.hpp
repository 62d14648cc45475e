#pragma once
// Archived values: (tag id, time, value, status) rows, keyed by (tag id, time).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tsvault/conn.hpp"

namespace tsvault {

// Stores values[i] for tag_ids[i], all with one time stamp and status Good, in a single
// statement: either every row is stored or none. A row whose tag already has a value at that
// time is skipped, so a call repeated with the same time stamp (after a commit whose outcome was
// unknown) is stored once. NaN and infinities are stored as they are. Returns the number of rows
// stored.
//
// Throws std::invalid_argument, before anything is sent, when the lists differ in length;
// StatementError when a tag id does not exist (0 never does), nothing stored;
// ConnectionError when the server cannot be reached.
std::int64_t write_tsdata(Connection& conn, std::span<const std::int64_t> tag_ids,
                          std::span<const double> values, Timestamp time);

// The same, stamped with current_time() at the call.
std::int64_t write_tsdata(Connection& conn, std::span<const std::int64_t> tag_ids,
                          std::span<const double> values);

// One published value with its own time stamp and status.
struct TsValue {
    std::int64_t tag_id = 0;
    Timestamp time{};
    double value = 0.0;
    std::uint32_t status = 0;  // OPC UA status code; 0 is Good
};

// Stores every row in one statement, all or none; a row whose tag already has a value at that
// time is skipped (so a value whose source time stamp was stored is not stored again, and a
// retried call is stored once). Rows within one call that repeat (tag, time) are stored once:
// the first of them wins. NaN and infinities are stored as they are; the status is kept exactly
// (all 32 bits). Returns the number of rows stored.
//
// Throws StatementError (nothing stored) when a tag id does not exist; ConnectionError when the
// server cannot be reached.
std::int64_t write_tsdata(Connection& conn, std::span<const TsValue> rows);

// One archived value as read back: its (source) time stamp, value and status.
struct TsPoint {
    Timestamp time{};
    double value = 0.0;
    std::uint32_t status = 0;  // OPC UA status code; 0 is Good
};

// The values of the tag named tag_name stored at times from `from` to `to`, both bounds
// included, in time order, each with its status. The tag is found as get_tag(conn, tag_name)
// finds it: the one registered without a source, otherwise the oldest of that name. A span
// with no values gives an empty list; from == to gives at most the one value at that time.
//
// Throws std::invalid_argument, before anything is sent, when from is after to (the message
// names both); Error when no tag has that name (the message names it); ConnectionError when the
// server cannot be reached.
std::vector<TsPoint> read_tsdata(Connection& conn, const std::string& tag_name, Timestamp from,
                                 Timestamp to);

}  // namespace tsvault
