#pragma once
// One JSON form for every part of a model's state, driven by each state's fields() description,
// so that saving and restoring cannot drift apart. Reals travel as the hexadecimal digits of
// their bit pattern (16 per real, a list of reals as one text), so every value comes back bit for
// bit, NaN and the infinities included; counts as JSON integers, flags as JSON booleans.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ctlkit/data_map.hpp"

namespace models {

// A state that cannot be restored: malformed, of another program or format, or not fitting.
class StateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::string hex_of(double value);
std::string hex_of(const std::vector<double>& values);
std::string hex_of(const std::vector<std::uint32_t>& values);
// Throw StateError naming `where` when the text is not whole values of hexadecimal digits.
std::vector<double> reals_of_hex(const nlohmann::json& text, const std::string& where);
std::vector<std::uint32_t> words_of_hex(const nlohmann::json& text, const std::string& where);

// Writes every field a state describes into an object. The overloads take what fields() hands
// them unchanged (non-const), so that they, not the template for nested states, are chosen.
class StateWriter {
  public:
    explicit StateWriter(nlohmann::json& object) : _object(object) {}

    void operator()(const char* name, double value) { _object[name] = hex_of(value); }
    void operator()(const char* name, std::vector<double>& values) {
        _object[name] = hex_of(values);
    }
    void operator()(const char* name, std::vector<std::uint32_t>& words) {
        _object[name] = hex_of(words);
    }
    void operator()(const char* name, bool flag) { _object[name] = flag; }
    void operator()(const char* name, std::int64_t count) { _object[name] = count; }
    void operator()(const char* name, std::size_t count) { _object[name] = count; }
    void operator()(const char* name, std::optional<double>& value) {
        _object[name] = value ? nlohmann::json(hex_of(*value)) : nlohmann::json(nullptr);
    }
    void operator()(const char* name, ctlkit::DataMap& map);
    template <class State>
    void operator()(const char* name, State& state) {
        _object[name] = encode(state);
    }
    template <class State>
    void operator()(const char* name, std::vector<State>& states) {
        nlohmann::json list = nlohmann::json::array();
        for (State& state : states) {
            list.push_back(encode(state));
        }
        _object[name] = std::move(list);
    }

    template <class State>
    static nlohmann::json encode(State& state) {
        nlohmann::json object = nlohmann::json::object();
        StateWriter writer(object);
        fields(writer, state);
        return object;
    }

  private:
    nlohmann::json& _object;
};

// Reads every field a state describes from an object; a missing or mistyped field throws
// StateError naming its path ("plant_pid.history").
class StateReader {
  public:
    StateReader(const nlohmann::json& object, std::string path);

    void operator()(const char* name, double& value);
    void operator()(const char* name, std::vector<double>& values);
    void operator()(const char* name, std::vector<std::uint32_t>& words);
    void operator()(const char* name, bool& flag);
    void operator()(const char* name, std::int64_t& count);
    void operator()(const char* name, std::size_t& count);
    void operator()(const char* name, std::optional<double>& value);
    void operator()(const char* name, ctlkit::DataMap& map);
    template <class State>
    void operator()(const char* name, State& state) {
        state = decode<State>(field(name), where(name));
    }
    template <class State>
    void operator()(const char* name, std::vector<State>& states) {
        const nlohmann::json& list = field(name);
        if (!list.is_array()) {
            throw StateError(where(name) + " is not a list");
        }
        states.clear();
        for (std::size_t i = 0; i < list.size(); ++i) {
            states.push_back(decode<State>(list[i], where(name) + "[" + std::to_string(i) + "]"));
        }
    }

    template <class State>
    static State decode(const nlohmann::json& object, const std::string& path) {
        StateReader reader(object, path);
        State state{};
        fields(reader, state);
        return state;
    }

  private:
    const nlohmann::json& field(const char* name) const;
    std::string where(const char* name) const;

    const nlohmann::json& _object;
    std::string _path;
};

}  // namespace models
