#pragma once
// First-in first-out window of the newest values (600 by default); its population standard
// deviation is the ten-minute statistic a model publishes.
#include <cstddef>
#include <vector>

namespace models {

class StatisticsWindow {
  public:
    explicit StatisticsWindow(std::size_t capacity = 600);
    void append(double value);
    std::size_t size() const { return _size; }
    std::size_t capacity() const { return _values.size(); }
    // Population standard deviation of the values held (0 when fewer than two).
    double pstd() const;

    // The ring as it lies, its next slot and how many values it holds.
    struct State {
        std::vector<double> values;
        std::size_t next = 0;
        std::size_t size = 0;
    };
    State save_state() const { return {_values, _next, _size}; }
    // Throws std::invalid_argument when the state does not fit this window's capacity.
    void check_state(const State& state) const;
    void load_state(const State& state);

  private:
    std::vector<double> _values;
    std::size_t _next = 0;
    std::size_t _size = 0;
};

template <class Visitor>
void fields(Visitor& visit, StatisticsWindow::State& state) {
    visit("values", state.values);
    visit("next", state.next);
    visit("size", state.size);
}

}  // namespace models
