#include "models/normal_source.hpp"

#include <array>
#include <cmath>

namespace models {

namespace {

// 53 random bits: 27 from one draw and 26 from the next.
[[gnu::always_inline]] inline double uniform53(std::uint32_t first, std::uint32_t second) {
    const std::uint32_t a = first >> 5;
    const std::uint32_t b = second >> 6;
    return (a * 67108864.0 + b) / 9007199254740992.0;
}

// Inside the unit disc, without its centre.
[[gnu::always_inline]] inline bool accepted(double r2) {
    return (r2 < 1.0) & (r2 != 0.0);
}

constexpr std::size_t draws_per_attempt = 4;
constexpr std::size_t attempts_per_block = MersenneTwister::state_size / draws_per_attempt;

// The points of a block's attempts, one array per coordinate so that loops over them vectorise.
struct Candidates {
    std::array<double, attempts_per_block> x1, x2, r2;
};

}  // namespace

NormalSource::NormalSource(std::uint32_t seed) : _engine(seed) {}

void NormalSource::load_state(const State& state) {
    _engine.load_state(state.engine);
    _has_spare = state.has_spare;
    _spare = state.spare;
}

// A point of the polar method from four draws: x1 from the first two, x2 from the next two.
[[gnu::always_inline]] inline NormalSource::Point NormalSource::_candidate(
    const std::uint32_t* draws) {
    Point p;
    p.x1 = 2.0 * uniform53(draws[0], draws[1]) - 1.0;
    p.x2 = 2.0 * uniform53(draws[2], draws[3]) - 1.0;
    p.r2 = p.x1 * p.x1 + p.x2 * p.x2;
    return p;
}

// Polar method: a point uniform in the unit disc (without its centre); the point (x1, x2) scaled
// by _scale(r2) gives two independent deviates, f·x2 first, then f·x1.
NormalSource::Point NormalSource::_point() {
    for (;;) {
        std::array<std::uint32_t, draws_per_attempt> draws;
        for (auto& draw : draws) {
            draw = _engine();
        }
        const Point p = _candidate(draws.data());
        if (accepted(p.r2)) {
            return p;
        }
    }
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

// The same deviates as n calls of next(), a generator block at a time.
std::vector<double> NormalSource::batch(std::size_t n) {
    // One slot more: the first deviate of a last pair that does not fit lands there before it
    // becomes the kept one.
    std::vector<double> deviates(n + 1);
    std::size_t first = 0;
    if (n > 0 && _has_spare) {
        deviates[first++] = _spare;
        _has_spare = false;
    }
    const std::size_t pairs = (n - first + 1) / 2;
    double* out = deviates.data() + first;
    for (std::size_t done = 0; done < pairs;) {
        done += _pairs_from_block(out + 2 * done, pairs - done);
    }
    if (first + 2 * pairs > n) {
        _spare = deviates[n];
        _has_spare = true;
    }
    deviates.resize(n);
    return deviates;
}

// Up to `wanted` pairs of deviates from the draws left in the generator's current block, written
// to out as f·x2, f·x1; returns how many. Every attempt takes four draws whether it is accepted or
// not, so all candidates of a block are computed in one straight loop, then the accepted ones are
// packed without a branch, and the scalings (a logarithm, a division and a square root each)
// follow in loops of their own. No step waits on the one before it for each point, and the
// straight loops run as vector code.
std::size_t NormalSource::_pairs_from_block(double* out, std::size_t wanted) {
    const std::span<const std::uint32_t> draws = _engine.pending();
    const std::size_t attempts = draws.size() / draws_per_attempt;
    if (attempts == 0) {
        // Only after draws taken one at a time from outside; this source always takes four.
        const Point p = _point();
        const double f = _scale(p.r2);
        out[0] = f * p.x2;
        out[1] = f * p.x1;
        return 1;
    }
    Candidates kept;
    for (std::size_t j = 0; j < attempts; ++j) {
        const Point p = _candidate(draws.data() + draws_per_attempt * j);
        kept.x1[j] = p.x1;
        kept.x2[j] = p.x2;
        kept.r2[j] = p.r2;
    }
    // Packed in place: the accepted point j moves to `count`, which is never beyond j.
    std::size_t count = 0;
    std::size_t used = attempts;
    for (std::size_t j = 0; j < attempts; ++j) {
        const bool accept = accepted(kept.r2[j]);
        kept.x1[count] = kept.x1[j];
        kept.x2[count] = kept.x2[j];
        kept.r2[count] = kept.r2[j];
        count += accept;
        if (count == wanted) {
            used = j + 1;
            break;
        }
    }
    _engine.consume(draws_per_attempt * used);
    std::array<double, attempts_per_block> logs;
    for (std::size_t k = 0; k < count; ++k) {
        logs[k] = std::log(kept.r2[k]);
    }
    for (std::size_t k = 0; k < count; ++k) {
        const double f = std::sqrt(-2.0 * logs[k] / kept.r2[k]);
        out[2 * k] = f * kept.x2[k];
        out[2 * k + 1] = f * kept.x1[k];
    }
    return count;
}

}  // namespace models
