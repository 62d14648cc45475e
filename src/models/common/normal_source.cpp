#include "models/normal_source.hpp"

#include <cmath>

namespace models {

NormalSource::NormalSource(std::uint32_t seed) : _engine(seed) {}

// 53 random bits: 27 from one draw and 26 from the next.
double NormalSource::_uniform53() {
    const std::uint32_t a = _engine() >> 5;
    const std::uint32_t b = _engine() >> 6;
    return (a * 67108864.0 + b) / 9007199254740992.0;
}

// Polar method: each accepted point gives two deviates; the first is returned, the second kept.
double NormalSource::next() {
    if (_has_spare) {
        _has_spare = false;
        return _spare;
    }
    double x1;
    double x2;
    double r2;
    do {
        x1 = 2.0 * _uniform53() - 1.0;
        x2 = 2.0 * _uniform53() - 1.0;
        r2 = x1 * x1 + x2 * x2;
    } while (r2 >= 1.0 || r2 == 0.0);
    const double f = std::sqrt(-2.0 * std::log(r2) / r2);
    _spare = f * x1;
    _has_spare = true;
    return f * x2;
}

std::vector<double> NormalSource::batch(std::size_t n) {
    std::vector<double> deviates(n);
    for (double& deviate : deviates) {
        deviate = next();
    }
    return deviates;
}

}  // namespace models
