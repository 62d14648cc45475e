#pragma once
// Sources: the outside systems whose values are archived (one OPC UA endpoint is one source).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tsvault/conn.hpp"

namespace tsvault {

// Stored as the text of value(): "ACTIVE", "INACTIVE".
enum class SourceStatus { ACTIVE, INACTIVE };
// Stored as the text of value(): "OPC_UA", "MODBUS_TCP".
enum class SourceProtocol { OPC_UA, MODBUS_TCP };

std::string_view value(SourceStatus status);
std::string_view value(SourceProtocol protocol);
// The enumerator whose value() is text; throws Error for any other text.
SourceStatus source_status_from(std::string_view text);
SourceProtocol source_protocol_from(std::string_view text);

// Free-form facts about a source, kept in the order they were added (stored as a JSON object).
using Description = std::vector<std::pair<std::string, std::string>>;

struct SourceInfo {
    std::string source_name;
    std::string endpoint;
    SourceStatus status = SourceStatus::ACTIVE;
    SourceProtocol protocol = SourceProtocol::OPC_UA;
    std::optional<std::string> source_type;
    std::optional<std::int32_t> interval_msec;
    Description description;
    // Set by insert_new_source, read from stored records by get_sources.
    std::optional<std::int64_t> source_id;
};

// An empty list does not restrict that field; a non-empty one keeps the records whose field is
// one of its entries. The fields combine with AND.
struct SourceFilter {
    std::vector<std::string> names;
    std::vector<SourceStatus> status;
    std::vector<SourceProtocol> protocol;
};

// What an insert reports: ok, or the server's reason for refusing the record.
struct InsertResult {
    bool ok = false;
    std::string message;
    explicit operator bool() const { return ok; }
};

// The stored sources that pass the filter, oldest first (ascending source_id).
std::vector<SourceInfo> get_sources(Connection& conn, const SourceFilter& flt = {});

// Stores a new source and sets source.source_id when ok. A record the server refuses gives
// ok == false with its message; a connection failure throws ConnectionError.
InsertResult insert_new_source(Connection& conn, SourceInfo& source);

}  // namespace tsvault
