#include "ctlkit/simulink.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace ctlkit {

Simulink::Simulink(const DataMap& data, double Ts) : _data(data), _Ts(Ts) {
    if (!(Ts > 0.0)) {
        throw std::invalid_argument("Ts must be positive, got " + std::to_string(Ts));
    }
}

std::vector<std::string> Simulink::get_writable_tags() const {
    return _writable ? *_writable : _data.tags();
}

void Simulink::set_writable_tags(std::vector<std::string> tags) {
    std::unordered_set<std::string> seen;
    for (const auto& tag : tags) {
        if (!_data.contains(tag)) {
            throw std::invalid_argument("writable tag " + tag + " is not in the data map");
        }
        if (!seen.insert(tag).second) {
            throw std::invalid_argument("writable tag " + tag + " is declared twice");
        }
    }
    _writable = std::move(tags);
}

namespace {

// The value as a client typed it would show it: "nan", "inf", "-inf", or the number.
std::string value_text(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

std::vector<std::string> Simulink::merge_writes(
    const std::vector<std::pair<std::string, double>>& writes) {
    std::vector<std::string> refused;
    for (const auto& [tag, value] : writes) {
        const char* reason = nullptr;
        if (!std::isfinite(value)) {
            reason = "not a finite number";
        } else if (!_data.contains(tag)) {
            reason = "the model has no such tag";
        } else if (_writable &&
                   std::find(_writable->begin(), _writable->end(), tag) == _writable->end()) {
            reason = "the model computes this tag";
        }
        if (reason != nullptr) {
            refused.push_back("refused write of " + value_text(value) + " to " + tag + ": " +
                              reason);
            continue;
        }
        _data.set(tag, value);
    }
    return refused;
}

void Simulink::step() {
    ++_task_count;
    task();
}

void Simulink::check_state(const State& state) const {
    const std::size_t common = std::min(state.data.size(), _data.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (state.data.key_at(i) != _data.key_at(i)) {
            throw std::invalid_argument("the state's data map has " + state.data.key_at(i) +
                                        " where the model has " + _data.key_at(i) + " (position " +
                                        std::to_string(i) + ")");
        }
    }
    if (state.data.size() != _data.size()) {
        throw std::invalid_argument("the state's data map has " +
                                    std::to_string(state.data.size()) + " tags, the model's " +
                                    std::to_string(_data.size()));
    }
}

void Simulink::load_state(const State& state) {
    check_state(state);
    for (std::size_t i = 0; i < _data.size(); ++i) {
        _data.value_at(i) = state.data.value_at(i);
    }
    _task_count = state.task_count;
}

}  // namespace ctlkit
