#include "models/statistics_window.hpp"

#include <span>
#include <stdexcept>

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

}  // namespace models
