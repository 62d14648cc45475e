#include "models/stateful_sim.hpp"

#include <unordered_set>

namespace models {

namespace {

using Kind = bool (nlohmann::json::*)() const noexcept;

const nlohmann::json& envelope_field(const nlohmann::json& state, const char* name, Kind is_kind,
                                     const char* kind) {
    const auto found = state.find(name);
    if (found == state.end()) {
        throw StateError(std::string("the state has no \"") + name + "\"");
    }
    if (!((*found).*is_kind)()) {
        throw StateError(std::string("the state's \"") + name + "\" is not " + kind);
    }
    return *found;
}

}  // namespace

StatefulSim::StatefulSim(std::string program, const ctlkit::DataMap& data, double Ts)
    : ctlkit::Simulink(data, Ts), _program(std::move(program)) {}

std::vector<NamedPart> StatefulSim::_all_parts() {
    std::vector<NamedPart> parts{NamedPart("simulink", static_cast<ctlkit::Simulink&>(*this))};
    for (NamedPart& part : state_parts()) {
        parts.push_back(std::move(part));
    }
    return parts;
}

nlohmann::json StatefulSim::snapshot() const {
    nlohmann::json parts = nlohmann::json::object();
    // Saving only reads the parts; the list of them is built by one function for both ways.
    for (const NamedPart& part : const_cast<StatefulSim*>(this)->_all_parts()) {
        parts[part.name()] = part.save();
    }
    return {{"program", _program}, {"format", state_format}, {"parts", std::move(parts)}};
}

void StatefulSim::restore(const nlohmann::json& state) {
    if (!state.is_object()) {
        throw StateError("the state is not a JSON object");
    }
    const auto& program = envelope_field(state, "program", &nlohmann::json::is_string, "a text")
                              .get_ref<const std::string&>();
    if (program != _program) {
        throw StateError("the state is one of " + program + ", not of " + _program);
    }
    const nlohmann::json& format =
        envelope_field(state, "format", &nlohmann::json::is_number_integer, "an integer");
    if (format != state_format) {
        throw StateError("the state of " + program + " has format " + format.dump() + "; " +
                         _program + " reads format " + std::to_string(state_format));
    }
    const nlohmann::json& saved =
        envelope_field(state, "parts", &nlohmann::json::is_object, "an object");

    const std::vector<NamedPart> parts = _all_parts();
    std::unordered_set<std::string> names;
    std::vector<NamedPart::Load> loads;
    for (const NamedPart& part : parts) {
        names.insert(part.name());
        const auto found = saved.find(part.name());
        if (found == saved.end()) {
            throw StateError("the state has no part " + part.name());
        }
        loads.push_back(part.prepare(*found));
    }
    for (const auto& [name, value] : saved.items()) {
        if (!names.contains(name)) {
            throw StateError("the state has a part " + name + " that " + _program +
                             " does not have");
        }
    }
    // Every part has been read and checked: none of the loads can fail now.
    for (const NamedPart::Load& load : loads) {
        load();
    }
}

}  // namespace models
