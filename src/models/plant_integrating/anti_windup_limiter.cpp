/*
 * Runs the limiter's step and restores its saved state. Every argument is checked before any
 * member changes, so a throw leaves the previous input and output as they were. The step then
 * follows the input's increments instead of the input itself.
 */
#include "plant_integrating/anti_windup_limiter.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace plant_integrating {

namespace {

void require_number(double value, const char* argument) {
    if (std::isnan(value)) {
        throw std::invalid_argument(std::string("AntiWindupLimter: ") + argument +
                                    " is not a number");
    }
}

// An infinite input has no increment (inf - inf is NaN), so it would poison the state too.
void require_finite(double value, const char* argument) {
    require_number(value, argument);
    if (std::isinf(value)) {
        throw std::invalid_argument(std::string("AntiWindupLimter: ") + argument + " is infinite");
    }
}

double raise_then_lower(double value, double HI, double LO) {
    // Raise first, then lower. With HI 100 and LO 0, a value of 120 gives 100. With HI 10 and LO
    // 20, a value of 15 is raised to 20 and then lowered to 10, so HI wins.
    const double raised = value < LO ? LO : value;
    return raised > HI ? HI : raised;
}

}  // namespace

double AntiWindupLimter::operator()(double u, double HI, double LO) {
    require_finite(u, "u");
    require_number(HI, "HI");
    require_number(LO, "LO");
    // The first call stores u itself, so its increment below is 0 and the result is just the
    // clamped input.
    if (!_u0) {
        _u0 = u;
    }
    if (!_y0) {
        _y0 = raise_then_lower(u, HI, LO);
    }
    // A worked case: a first u of 130 gives y 100. A next u of 125 is an increment of -5, which
    // gives 95 at once instead of staying at 100 until u falls below 100.
    const double delta_u = u - *_u0;
    const double y = raise_then_lower(*_y0 + delta_u, HI, LO);
    _u0 = u;
    _y0 = y;
    return y;
}

void AntiWindupLimter::check_state(const State& state) const {
    // These are the same checks the step makes: the stored input must be finite, and the stored
    // output only must not be NaN.
    if (state.u0) {
        require_finite(*state.u0, "the state's previous input");
    }
    if (state.y0) {
        require_number(*state.y0, "the state's previous output");
    }
}

void AntiWindupLimter::load_state(const State& state) {
    // The state is checked before anything is assigned, so a refused state leaves the current one
    // in place.
    check_state(state);
    _u0 = state.u0;
    _y0 = state.y0;
}

}  // namespace plant_integrating
