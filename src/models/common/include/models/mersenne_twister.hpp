#pragma once
// MT19937, the same sequence as std::mt19937 for the same 32-bit seed, produced a whole state
// (624 values) at a time. std::mt19937 works on 64-bit words on this platform and tempers one
// value per call; the block form lets the compiler keep the loops tight, which is most of the cost
// of building a model's noise sequences.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace models {

class MersenneTwister {
  public:
    explicit MersenneTwister(std::uint32_t seed);
    std::uint32_t operator()() {
        if (_next == state_size) {
            _refill();
        }
        return _block[_next++];
    }
    // The values of the current block not drawn yet (a fresh block once all are drawn), for
    // callers that take many at a time; consume(k) then marks the first k of them drawn.
    std::span<const std::uint32_t> pending() {
        if (_next == state_size) {
            _refill();
        }
        return {_block.data() + _next, state_size - _next};
    }
    void consume(std::size_t k) { _next += k; }
    static constexpr std::size_t state_size = 624;

    // The generator's words and how many values of the current block are drawn; the block
    // itself follows from the words.
    struct State {
        std::vector<std::uint32_t> words;
        std::size_t next = state_size;
    };
    State save_state() const { return {{_state.begin(), _state.end()}, _next}; }
    // Throws std::invalid_argument when the state is not one of this generator.
    void check_state(const State& state) const;
    void load_state(const State& state);

  private:
    void _refill();
    std::array<std::uint32_t, state_size> _state;
    std::array<std::uint32_t, state_size> _block;
    std::size_t _next = state_size;
};

template <class Visitor>
void fields(Visitor& visit, MersenneTwister::State& state) {
    visit("words", state.words);
    visit("next", state.next);
}

}  // namespace models
