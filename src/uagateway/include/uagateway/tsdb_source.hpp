#pragma once
// Finding or creating the time-series source record of an OPC UA endpoint.
#include <cstdint>
#include <optional>
#include <string>

#include "tsvault/conn.hpp"

namespace uagateway {

// The id of the source "tarvo" (active, OPC UA) whose endpoint is opc_schema: the first such record
// the database holds, or a new one inserted for it. std::nullopt when none exists and the insert
// is refused. Connection failures throw.
std::optional<std::int64_t> _tsdb_ensure_source(tsvault::Connection& tsdb_conn,
                                                const std::string& opc_schema);

}  // namespace uagateway
