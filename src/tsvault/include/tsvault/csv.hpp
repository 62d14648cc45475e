#pragma once
// Archived values as CSV, one line per value: time,tag,value,status. Time is UTC with
// milliseconds and a trailing Z (2026-12-13T10:28:18.250Z; earlier digits are cut, never rounded
// up); the value is the shortest text that reads back as the same double (nan, inf, -inf as
// such); the status is the OPC UA status code as 0x and eight upper-case hex digits. A tag that
// holds a comma, a quote or a line break is quoted, its quotes doubled.
#include <string>

#include "tsvault/tsdata.hpp"

namespace tsvault {

// "time,tag,value,status\n"
std::string csv_header();

// One line, with its line break.
std::string csv_line(const std::string& tag, const TsPoint& point);

}  // namespace tsvault
