#pragma once
// How much history opcgate keeps of each variable: a number of samples, or a span of model time
// that each group turns into samples by its own sampling time.
#include <cstddef>
#include <string>

namespace opcgate {

struct HistoryDepth {
    // Samples per variable; 0 keeps no history.
    std::size_t samples = 0;
    // Model seconds, when the depth is a span of time (samples then does not count).
    double seconds = 3600.0;
    bool is_time = true;

    // The samples a variable of a group stepping every `sampling_time` model seconds keeps.
    std::size_t samples_for(double sampling_time) const;
};

// One variable keeps at most this many samples (24 bytes each), whatever the option says.
inline constexpr std::size_t max_history_samples = 10'000'000;

// "3600" (samples), "3600s", "30min", "1h" (model time); throws std::invalid_argument naming
// the text when it is none of them.
HistoryDepth parse_history_depth(const std::string& text);

}  // namespace opcgate
