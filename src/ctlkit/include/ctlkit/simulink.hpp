#pragma once
// Base of every model: owns the data map and the step count; the gateway task (or a test) drives
// the model through step(), which counts first, so the first task() sees the count 1.
#include <cstdint>

#include "ctlkit/data_map.hpp"

namespace ctlkit {

class Simulink {
public:
    explicit Simulink(const DataMap& data, double Ts = 1.0);
    virtual ~Simulink() = default;
    Simulink(const Simulink&) = delete;
    Simulink& operator=(const Simulink&) = delete;

    // The live map, the same object at every step.
    DataMap& get_data() { return _data; }
    const DataMap& get_data() const { return _data; }
    std::int64_t get_task_count() const { return _task_count; }
    double get_sampling_time() const { return _Ts; }

    // Adds one to the count, then runs task().
    void step();
    // Sets the count that the next step() increments (tests reach count 0 or N this way).
    void set_task_count(std::int64_t count) { _task_count = count; }

protected:
    virtual void task() = 0;

private:
    DataMap _data;
    double _Ts;
    std::int64_t _task_count = 0;
};

}  // namespace ctlkit
