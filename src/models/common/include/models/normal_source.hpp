#pragma once
// The one seeded source of standard normal deviates of a model program: MT19937, 53-bit reals,
// polar method. The second deviate of each pair is kept for the next draw, also across batches.
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "models/mersenne_twister.hpp"

namespace models {

class NormalSource {
  public:
    explicit NormalSource(std::uint32_t seed);
    double next();
    std::vector<double> batch(std::size_t n);

    // The generator's position and the deviate kept for the next draw.
    struct State {
        MersenneTwister::State engine;
        bool has_spare = false;
        double spare = 0.0;
    };
    State save_state() const { return {_engine.save_state(), _has_spare, _spare}; }
    void check_state(const State& state) const { _engine.check_state(state.engine); }
    void load_state(const State& state);

  private:
    struct Point {
        double x1, x2, r2;
    };
    static Point _candidate(const std::uint32_t* draws);
    Point _point();
    static double _scale(double r2);
    std::size_t _pairs_from_block(double* out, std::size_t wanted);
    MersenneTwister _engine;
    bool _has_spare = false;
    double _spare = 0.0;
};

template <class Visitor>
void fields(Visitor& visit, NormalSource::State& state) {
    visit("engine", state.engine);
    visit("has_spare", state.has_spare);
    visit("spare", state.spare);
}

}  // namespace models
