#include "models/mersenne_twister.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace models {

namespace {

constexpr std::size_t shift = 397;
constexpr std::uint32_t upper_bit = 0x80000000u;
constexpr std::uint32_t lower_bits = 0x7fffffffu;
constexpr std::uint32_t twist_matrix = 0x9908b0dfu;

constexpr std::uint32_t twist(std::uint32_t current, std::uint32_t following,
                              std::uint32_t distant) {
    const std::uint32_t joined = (current & upper_bit) | (following & lower_bits);
    return distant ^ (joined >> 1) ^ (twist_matrix & (0u - (following & 1u)));
}

constexpr std::uint32_t temper(std::uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    return y ^ (y >> 18);
}

}  // namespace

MersenneTwister::MersenneTwister(std::uint32_t seed) {
    _state[0] = seed;
    for (std::size_t i = 1; i < state_size; ++i) {
        const std::uint32_t previous = _state[i - 1];
        _state[i] = 1812433253u * (previous ^ (previous >> 30)) + static_cast<std::uint32_t>(i);
    }
}

// Three loops without a wrap-around index inside, so each has a fixed stride and the compiler
// turns them into vector code (the twist has no branch either).
void MersenneTwister::_refill() {
    std::size_t i = 0;
    for (; i < state_size - shift; ++i) {
        _state[i] = twist(_state[i], _state[i + 1], _state[i + shift]);
    }
    for (; i < state_size - 1; ++i) {
        _state[i] = twist(_state[i], _state[i + 1], _state[i + shift - state_size]);
    }
    _state[state_size - 1] = twist(_state[state_size - 1], _state[0], _state[shift - 1]);
    for (std::size_t k = 0; k < state_size; ++k) {
        _block[k] = temper(_state[k]);
    }
    _next = 0;
}

void MersenneTwister::check_state(const State& state) const {
    if (state.words.size() != state_size) {
        throw std::invalid_argument("the generator state has " +
                                    std::to_string(state.words.size()) + " words, not " +
                                    std::to_string(state_size));
    }
    if (state.next > state_size) {
        throw std::invalid_argument("the generator state has drawn " + std::to_string(state.next) +
                                    " values of a block of " + std::to_string(state_size));
    }
}

// The block is the tempered words of the last refill, which made the words what they are now.
void MersenneTwister::load_state(const State& state) {
    check_state(state);
    std::copy(state.words.begin(), state.words.end(), _state.begin());
    for (std::size_t k = 0; k < state_size; ++k) {
        _block[k] = temper(_state[k]);
    }
    _next = state.next;
}

}  // namespace models
