#pragma once
// Keeps a signal within [LO, HI] while following its increments: resting on a limit while the
// input runs on past it, and leaving the limit on the first increment back, however far the
// input ran, so that a level that overflowed does not have to drain its excess first.
#include <optional>

namespace plant_integrating {

class AntiWindupLimter {
  public:
    // The first call returns the clamped input; each later call the previous output plus the
    // input's increment, raised to LO if below, then lowered to HI if above (so HI wins when
    // HI < LO). A NaN in any argument, or an infinite u, throws std::invalid_argument naming
    // the argument and leaves the state unchanged: either would stick in the state for good.
    // Infinite limits are fine (no limit on that side).
    double operator()(double u, double HI = 100, double LO = 0);
    double run(double u, double HI = 100, double LO = 0) { return (*this)(u, HI, LO); }

    // The previous input and output; empty before the first call.
    struct State {
        std::optional<double> u0;
        std::optional<double> y0;
    };
    State save_state() const { return {_u0, _y0}; }
    // The calls never keep a NaN or an infinite input, so a state holding one is refused.
    void check_state(const State& state) const;
    void load_state(const State& state);

  private:
    std::optional<double> _u0;
    std::optional<double> _y0;
};

template <class Visitor>
void fields(Visitor& visit, AntiWindupLimter::State& state) {
    visit("u0", state.u0);
    visit("y0", state.y0);
}

}  // namespace plant_integrating
