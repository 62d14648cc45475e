#pragma once
// The base of every plant program's model: a Simulink whose whole state (the data map and the
// step count, and every part the program names) is saved as one JSON object and restored exactly.
// The sequences drawn at construction are not part of it: they follow from the seed, and the
// position in them is the step count.
#include <concepts>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ctlkit/data_map.hpp"
#include "ctlkit/simulink.hpp"
#include "ctlkit/stateful_model.hpp"
#include "models/state_codec.hpp"

namespace models {

// The format the states are written in; a change of any part's fields makes a new one.
inline constexpr int state_format = 1;

// A piece of a model that saves its state as a value, checks a state against itself (throwing
// std::invalid_argument when it does not fit) and loads a state it has checked.
template <class Part>
concept StatePart = requires(Part& part, const Part& view, const typename Part::State& state) {
    { view.save_state() } -> std::same_as<typename Part::State>;
    view.check_state(state);
    part.load_state(state);
};

// One named part of a model's state, whatever its type.
class NamedPart {
  public:
    // Restoring decodes and checks a part first and loads it later, once every part has passed.
    using Load = std::function<void()>;

    template <StatePart Part>
    NamedPart(std::string name, Part& part)
        : _name(std::move(name)),
          _save([&part] {
              auto state = part.save_state();
              return StateWriter::encode(state);
          }),
          _prepare([&part](const nlohmann::json& object, const std::string& name) -> Load {
              auto state = StateReader::decode<typename Part::State>(object, name);
              try {
                  part.check_state(state);
              } catch (const std::invalid_argument& error) {
                  throw StateError(name + ": " + error.what());
              }
              return [&part, state = std::move(state)] { part.load_state(state); };
          }) {}

    const std::string& name() const { return _name; }
    nlohmann::json save() const { return _save(); }
    // Throws StateError naming the part when the state is malformed or does not fit.
    Load prepare(const nlohmann::json& state) const { return _prepare(state, _name); }

  private:
    std::string _name;
    std::function<nlohmann::json()> _save;
    std::function<Load(const nlohmann::json&, const std::string&)> _prepare;
};

class StatefulSim : public ctlkit::Simulink, public ctlkit::StatefulModel {
  public:
    // {"program": name, "format": state_format, "parts": {part name: part state, ...}}
    nlohmann::json snapshot() const override;
    // Throws StateError, naming both programs or both formats where they differ.
    void restore(const nlohmann::json& state) override;
    const std::string& program() const { return _program; }

  protected:
    StatefulSim(std::string program, const ctlkit::DataMap& data, double Ts = 1.0);
    // The parts of the state beside the data map and the step count, each under its own name.
    virtual std::vector<NamedPart> state_parts() = 0;

  private:
    std::vector<NamedPart> _all_parts();

    std::string _program;
};

}  // namespace models
