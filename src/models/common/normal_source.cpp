#include "models/normal_source.hpp"

#include <cmath>

namespace models {

NormalSource::NormalSource(std::uint32_t seed) : _engine(seed) {}

// 53 random bits: 27 from one draw and 26 from the next. Inlined into the point loop: the call
// alone cost a fifth of a batch.
[[gnu::always_inline]] inline double NormalSource::_uniform53() {
    const std::uint32_t a = _engine() >> 5;
    const std::uint32_t b = _engine() >> 6;
    return (a * 67108864.0 + b) / 9007199254740992.0;
}

// Polar method: a point uniform in the unit disc (without its centre); the point (x1, x2) scaled
// by _scale(r2) gives two independent deviates, f·x2 first, then f·x1.
[[gnu::always_inline]] inline NormalSource::Point NormalSource::_point() {
    Point p;
    do {
        p.x1 = 2.0 * _uniform53() - 1.0;
        p.x2 = 2.0 * _uniform53() - 1.0;
        p.r2 = p.x1 * p.x1 + p.x2 * p.x2;
    } while (p.r2 >= 1.0 || p.r2 == 0.0);
    return p;
}

double NormalSource::_scale(double r2) {
    return std::sqrt(-2.0 * std::log(r2) / r2);
}

double NormalSource::next() {
    if (_has_spare) {
        _has_spare = false;
        return _spare;
    }
    const Point p = _point();
    const double f = _scale(p.r2);
    _spare = f * p.x1;
    _has_spare = true;
    return f * p.x2;
}

// The same deviates as n calls of next(), in two passes: first all points, then all scalings.
// The scalings (a logarithm, a division and a square root each) no longer wait on each other or
// on the generator, which roughly halves the time of a long batch.
std::vector<double> NormalSource::batch(std::size_t n) {
    std::vector<double> deviates(n);
    std::size_t first = 0;
    if (n > 0 && _has_spare) {
        deviates[first++] = _spare;
        _has_spare = false;
    }
    const std::size_t pairs = (n - first + 1) / 2;
    std::vector<double> r2(pairs);
    double odd_x1 = 0.0;  // x1 of a last pair whose second deviate is kept for the next draw
    for (std::size_t k = 0; k < pairs; ++k) {
        const Point p = _point();
        const std::size_t at = first + 2 * k;
        deviates[at] = p.x2;
        if (at + 1 < n) {
            deviates[at + 1] = p.x1;
        } else {
            odd_x1 = p.x1;
        }
        r2[k] = p.r2;
    }
    for (std::size_t k = 0; k < pairs; ++k) {
        const double f = _scale(r2[k]);
        const std::size_t at = first + 2 * k;
        deviates[at] = f * deviates[at];
        if (at + 1 < n) {
            deviates[at + 1] = f * deviates[at + 1];
        } else {
            _spare = f * odd_x1;
            _has_spare = true;
        }
    }
    return deviates;
}

}  // namespace models
