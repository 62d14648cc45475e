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

  private:
    std::optional<double> _u0;
    std::optional<double> _y0;
};

}  // namespace plant_integrating
