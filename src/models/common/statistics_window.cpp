#include "models/statistics_window.hpp"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>

#include "models/numeric.hpp"

namespace models {

StatisticsWindow::StatisticsWindow(std::size_t capacity) : _values(capacity, 0.0) {
    if (capacity == 0) {
        throw std::invalid_argument("StatisticsWindow: capacity must be at least 1");
    }
}

void StatisticsWindow::append(double value) {
    _values[_next] = value;
    _next = (_next + 1) % _values.size();
    if (_size < _values.size()) {
        ++_size;
    }
}

// The order of the values does not change the statistic, so the ring is read as it lies: the
// first _size slots are exactly the values held.
double StatisticsWindow::pstd() const {
    if (_size < 2) {
        return 0.0;
    }
    return models::pstd(std::span<const double>(_values.data(), _size));
}

void StatisticsWindow::check_state(const State& state) const {
    const std::size_t capacity = _values.size();
    if (state.values.size() != capacity) {
        throw std::invalid_argument("the state's window holds " +
                                    std::to_string(state.values.size()) + " slots, not " +
                                    std::to_string(capacity));
    }
    if (state.next >= capacity || state.size > capacity) {
        throw std::invalid_argument("the state's window position " + std::to_string(state.next) +
                                    " or count " + std::to_string(state.size) + " is beyond its " +
                                    std::to_string(capacity) + " slots");
    }
    // A window that is not full has filled its slots from the first on.
    if (state.size < capacity && state.next != state.size) {
        throw std::invalid_argument("the state's window holds " + std::to_string(state.size) +
                                    " values but its next slot is " + std::to_string(state.next));
    }
}

void StatisticsWindow::load_state(const State& state) {
    check_state(state);
    std::copy(state.values.begin(), state.values.end(), _values.begin());
    _next = state.next;
    _size = state.size;
}

}  // namespace models
