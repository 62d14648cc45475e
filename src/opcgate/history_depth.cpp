/*
 * Turns the --history text into a HistoryDepth, and that depth into a sample count per variable,
 * capping every count at max_history_samples.
 */
#include "history_depth.hpp"

#include <algorithm>
#include <cmath>
#include <regex>
#include <stdexcept>

namespace opcgate {

std::size_t HistoryDepth::samples_for(double sampling_time) const {
    if (!is_time)
        return std::min(samples, max_history_samples);
    // Written as !(sampling_time > 0) so that a NaN sampling time also gives 0.
    if (seconds <= 0 || !(sampling_time > 0))
        return 0;
    // An hour at a 7 s period still holds its last partial step's value.
    double count = std::ceil(seconds / sampling_time - 1e-9);
    return count >= double(max_history_samples) ? max_history_samples
                                                : static_cast<std::size_t>(count);
}

HistoryDepth parse_history_depth(const std::string& text) {
    static const std::regex form(R"(([0-9]+(\.[0-9]+)?)(s|min|h)?)");
    std::smatch match;
    const auto refuse = [&text] {
        return std::invalid_argument("--history " + text +
                                     ": give samples (3600) or model time (3600s, 30min, 1h)");
    };
    if (!std::regex_match(text, match, form))
        throw refuse();
    const double number = std::stod(match[1].str());
    const std::string unit = match[3].str();
    HistoryDepth depth;
    if (unit.empty()) {
        // A bare number must be whole: "2.5" is refused, and so is any count above the cap.
        if (match[2].matched || number > double(max_history_samples))
            throw refuse();
        depth.is_time = false;
        depth.samples = static_cast<std::size_t>(number);
        return depth;
    }
    depth.seconds = number * (unit == "h" ? 3600 : unit == "min" ? 60 : 1);
    return depth;
}

}  // namespace opcgate
