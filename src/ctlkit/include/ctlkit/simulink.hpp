#pragma once
// Base of every model: owns the data map and the step count; the gateway task (or a test) drives
// the model through step(), which counts first, so the first task() sees the count 1.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

    // The tags a client may write: the inputs the step reads from outside. A model that declares
    // none leaves every tag writable.
    std::vector<std::string> get_writable_tags() const;

    // Merges the client writes that come with a step into the data map. A write that would
    // poison the model's state is refused and the tag keeps its value: a value that is not a
    // finite number, a tag the model does not have or did not declare writable. Returns one
    // line per refused write, naming the tag.
    std::vector<std::string> merge_writes(
        const std::vector<std::pair<std::string, double>>& writes);

    // Adds one to the count, then runs task().
    void step();
    // Sets the count that the next step() increments (tests reach count 0 or N this way).
    void set_task_count(std::int64_t count) { _task_count = count; }

    // The data map and the step count; the tags a client may write are fixed at construction.
    struct State {
        DataMap data;
        std::int64_t task_count = 0;
    };
    State save_state() const { return {_data, _task_count}; }
    // Throws std::invalid_argument unless the state's map has exactly this map's tags, in order.
    void check_state(const State& state) const;
    // Checks, then copies the values in place, so the map keeps its positions.
    void load_state(const State& state);

  protected:
    virtual void task() = 0;
    // Declares the tags a client may write; each must be a tag of the data map, listed once.
    void set_writable_tags(std::vector<std::string> tags);

  private:
    DataMap _data;
    std::optional<std::vector<std::string>> _writable;
    double _Ts;
    std::int64_t _task_count = 0;
};

template <class Visitor>
void fields(Visitor& visit, Simulink::State& state) {
    visit("data", state.data);
    visit("task_count", state.task_count);
}

}  // namespace ctlkit
