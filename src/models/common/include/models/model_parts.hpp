#pragma once
// Pieces every plant program of this family builds the same way: the last sections of the
// initial tag table, the filtered random sequences, and the ten-minute statistic of an output.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ctlkit/data_map.hpp"
#include "models/normal_source.hpp"
#include "models/spare_tags.hpp"
#include "models/statistics_window.hpp"

namespace models {

// The statistics tag of an output: the tag directly followed by "std_10min".
std::string statistics_tag(std::string_view output);

// One statistics key per published output, value 0.0, in the order given.
void append_statistics_keys(ctlkit::DataMap& table, std::span<const std::string> outputs);

// The standard deviation of the measurement noise that the setting tag asks for: the setting
// when it is above 0, else 0 (no noise).
double noise_level(const ctlkit::DataMap& data, std::string_view setting);

// Coefficients of a difference-equation filter, highest power of z first.
struct FilterCoefficients {
    std::vector<double> b;
    std::vector<double> a;
};

// The next n deviates of source, filtered from zero state, then shifted to mean 0 and divided by
// their population standard deviation.
std::vector<double> noise_sequence(NormalSource& source, std::size_t n,
                                   const FilterCoefficients& filter);

// A disturbance built from a slow and a fast coloured component, in engineering units.
struct DisturbanceRecipe {
    FilterCoefficients slow;
    FilterCoefficients fast;
    double fast_weight;
    bool subtract_mean;
    double scale;
    double offset;
};

// Draws the slow batch, then the fast one; d = slow + fast_weight·fast; removes the mean of d
// where the recipe asks; returns scale·d/σ(d) + offset, σ the population standard deviation.
std::vector<double> disturbance_sequence(NormalSource& source, std::size_t n,
                                         const DisturbanceRecipe& recipe);

// Appends a value to a window, then writes the window's standard deviation to the output's
// statistics tag; kept apart so the programs can interleave the two as their step order needs.
class OutputStatistics {
  public:
    explicit OutputStatistics(std::string output);
    const std::string& output() const { return _output; }
    void append(const ctlkit::DataMap& data);
    void publish(ctlkit::DataMap& data) const;

    using State = StatisticsWindow::State;
    State save_state() const { return _window.save_state(); }
    void check_state(const State& state) const { _window.check_state(state); }
    void load_state(const State& state) { _window.load_state(state); }

  private:
    std::string _output;
    std::string _statistics_tag;
    StatisticsWindow _window;
};

}  // namespace models
