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

private:
    std::vector<double> _values;
    std::size_t _next = 0;
    std::size_t _size = 0;
};

}  // namespace models
