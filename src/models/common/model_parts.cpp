/*
 * Helpers the models share for noise and statistics. Coloured noise and disturbance sequences are
 * drawn from a NormalSource through filters. OutputStatistics feeds one output's value into its
 * window each step and publishes the window's population standard deviation under that output's
 * statistics tag.
 */
#include "models/model_parts.hpp"

#include <utility>

#include "models/numeric.hpp"

namespace models {

// CV1 gives CV1std_10min.
std::string statistics_tag(std::string_view output) {
    return std::string(output) + "std_10min";
}

void append_statistics_keys(ctlkit::DataMap& table, std::span<const std::string> outputs) {
    for (const auto& output : outputs) {
        table.set(statistics_tag(output), 0.0);
    }
}

// A zero or negative setting gives no noise at all.
double noise_level(const ctlkit::DataMap& data, std::string_view setting) {
    const double value = data.at(setting);
    return value > 0 ? value : 0.0;
}

namespace {

std::vector<double> filtered_batch(NormalSource& source, std::size_t n,
                                   const FilterCoefficients& filter) {
    return lfilter(filter.b, filter.a, source.batch(n));
}

void subtract_mean(std::vector<double>& x) {
    const double m = mean(x);
    for (auto& value : x) {
        value -= m;
    }
}

}  // namespace

// Filtered, then shifted to mean 0 and scaled to population standard deviation 1; n of 0 throws
// from mean.
std::vector<double> noise_sequence(NormalSource& source, std::size_t n,
                                   const FilterCoefficients& filter) {
    auto y = filtered_batch(source, n, filter);
    subtract_mean(y);
    const double sigma = pstd(y);
    for (auto& value : y) {
        value /= sigma;
    }
    return y;
}

// The slow batch is drawn before the fast one, so this order fixes which draws feed each. The sum
// is scaled to recipe.scale and shifted by recipe.offset.
std::vector<double> disturbance_sequence(NormalSource& source, std::size_t n,
                                         const DisturbanceRecipe& recipe) {
    auto d = filtered_batch(source, n, recipe.slow);
    const auto fast = filtered_batch(source, n, recipe.fast);
    for (std::size_t i = 0; i < n; ++i) {
        d[i] += recipe.fast_weight * fast[i];
    }
    if (recipe.subtract_mean) {
        subtract_mean(d);
    }
    const double sigma = pstd(d);
    for (auto& value : d) {
        value = recipe.scale * value / sigma + recipe.offset;
    }
    return d;
}

OutputStatistics::OutputStatistics(std::string output)
    : _output(std::move(output)), _statistics_tag(statistics_tag(_output)) {}

void OutputStatistics::append(const ctlkit::DataMap& data) {
    _window.append(data.at(_output));
}

// Publishes whatever the window holds, so an append earlier in the step makes that step's value
// count.
void OutputStatistics::publish(ctlkit::DataMap& data) const {
    data.set(_statistics_tag, _window.pstd());
}

}  // namespace models
