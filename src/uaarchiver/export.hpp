#pragma once
// uaarchiver export: one tag's archived values between two times, as CSV.
//
//   uaarchiver export --tag TAG --from TIME --to TIME [--csv FILE] [--tsdb-... options]
//
// TIME is ISO 8601 with a zone: 2026-12-13T10:00:00Z, 2026-12-13T11:00:00.250+01:00. Both ends
// are included. The CSV has the header time,tag,value,status; time is UTC with milliseconds and
// a trailing Z, status the OPC UA status code as 0x followed by eight upper-case hex digits.
// Without --csv the CSV goes to standard output; with it, to a temporary file in FILE's folder
// that is renamed to FILE once complete, so a failure leaves FILE as it was. Any failure prints
// one line to standard error and gives status 1.
#include <chrono>
#include <optional>
#include <string_view>

namespace uaarchiver {

// The instant an ISO 8601 date and time with a zone (Z or +hh:mm / -hh:mm) stands for, to the
// microsecond; nullopt for anything else (no zone, an impossible date, more than six decimals).
std::optional<std::chrono::sys_time<std::chrono::microseconds>> parse_iso_time(
    std::string_view text);

// argv[0] is the word "export", the options follow. Returns the program's exit status.
int run_export(int argc, char** argv);

}  // namespace uaarchiver
