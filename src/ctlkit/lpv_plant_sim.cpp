#include "ctlkit/lpv_plant_sim.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace ctlkit {

namespace {

std::vector<std::string> output_tags(const PlantTable& table) {
    std::vector<std::string> tags;
    for (const PlantOutput& output : table) {
        tags.push_back(output.output);
    }
    return tags;
}

}  // namespace

LPVPlantSim::LPVPlantSim(const DataMap& ini_value_dict) : _ini(ini_value_dict) {}

void LPVPlantSim::addPlant(int plant_id, double operating_point, const PlantTable& yu_model_tf,
                           double Ts) {
    const std::string which = "plant " + std::to_string(plant_id);
    if (_weights.contains(plant_id)) {
        throw std::invalid_argument(which + " is already added");
    }
    if (!std::isfinite(operating_point)) {
        throw std::invalid_argument("operating_point of " + which + " is not a finite number");
    }
    for (const LocalPlant& plant : _plants) {
        // Two plants at one point leave the share between them undefined.
        if (plant.operating_point == operating_point) {
            throw std::invalid_argument(which + " has the operating point of plant " +
                                        std::to_string(plant.plant_id));
        }
    }
    const std::vector<std::string> tags = output_tags(yu_model_tf);
    if (!_plants.empty() && tags != _output.tags()) {
        throw std::invalid_argument(which + " has other output tags than the plants added before");
    }
    MIMOSim sim(yu_model_tf, _ini, Ts);
    if (_plants.empty()) {
        for (const std::string& tag : tags) {
            _output.set(tag, _ini.at(tag));
            _output_ini.push_back(_ini.at(tag));
        }
    }
    // Kept in ascending order of operating point: neighbours are then adjacent.
    const auto at = std::upper_bound(
        _plants.begin(), _plants.end(), operating_point,
        [](double point, const LocalPlant& plant) { return point < plant.operating_point; });
    _plants.insert(at, LocalPlant{plant_id, operating_point, std::move(sim)});
    _weights[plant_id] = 0.0;
    _weights[_plants.front().plant_id] = 1.0;
    for (std::size_t i = 1; i < _plants.size(); ++i) {
        _weights[_plants[i].plant_id] = 0.0;
    }
}

const DataMap& LPVPlantSim::operator()(double working_value, const DataMap& u_Value_Dict,
                                       const DataMap& v_Value_Dict) {
    if (_plants.empty()) {
        throw std::logic_error("LPVPlantSim has no local plant");
    }
    if (std::isnan(working_value)) {
        throw std::invalid_argument("working_value is not a number");
    }
    // Linear between the two neighbouring operating points, clamped beyond the outermost ones.
    std::size_t upper = 0;
    while (upper < _plants.size() && _plants[upper].operating_point <= working_value) {
        ++upper;
    }
    for (LocalPlant& plant : _plants) {
        _weights[plant.plant_id] = 0.0;
    }
    if (upper == 0) {
        _weights[_plants.front().plant_id] = 1.0;
    } else if (upper == _plants.size()) {
        _weights[_plants.back().plant_id] = 1.0;
    } else {
        const LocalPlant& low = _plants[upper - 1];
        const LocalPlant& high = _plants[upper];
        const double share_high =
            (working_value - low.operating_point) / (high.operating_point - low.operating_point);
        _weights[high.plant_id] = share_high;
        _weights[low.plant_id] = 1.0 - share_high;
    }

    // Every local model advances, so each has its own inputs in its delay lines when its weight
    // grows again. Deviations are blended, so equal local outputs give exactly that value.
    static const DataMap no_noise;
    for (std::size_t o = 0; o < _output.size(); ++o) {
        _output.value_at(o) = 0.0;
    }
    for (LocalPlant& plant : _plants) {
        const DataMap& local = plant.sim.run(u_Value_Dict, no_noise);
        const double weight = _weights[plant.plant_id];
        for (std::size_t o = 0; o < _output.size(); ++o) {
            _output.value_at(o) += weight * (local.value_at(o) - _output_ini[o]);
        }
    }
    for (std::size_t o = 0; o < _output.size(); ++o) {
        const std::string& tag = _output.key_at(o);
        const auto noise = v_Value_Dict.index_of(tag);
        _output.value_at(o) =
            _output_ini[o] + _output.value_at(o) + (noise ? v_Value_Dict.value_at(*noise) : 0.0);
    }
    return _output;
}

std::map<int, double> LPVPlantSim::get_current_plant_weight_dict() const {
    return _weights;
}

LPVPlantSim::State LPVPlantSim::save_state() const {
    State state;
    for (const LocalPlant& plant : _plants) {
        state.plants.push_back(plant.sim.save_state());
        state.weights.push_back(_weights.at(plant.plant_id));
    }
    return state;
}

void LPVPlantSim::check_state(const State& state) const {
    if (state.plants.size() != _plants.size() || state.weights.size() != _plants.size()) {
        throw std::invalid_argument("the state has " + std::to_string(state.plants.size()) +
                                    " local plants and " + std::to_string(state.weights.size()) +
                                    " weights, the scheduled plant " +
                                    std::to_string(_plants.size()));
    }
    for (std::size_t i = 0; i < _plants.size(); ++i) {
        try {
            _plants[i].sim.check_state(state.plants[i]);
        } catch (const std::invalid_argument& error) {
            throw std::invalid_argument("plant " + std::to_string(_plants[i].plant_id) + ": " +
                                        error.what());
        }
    }
}

void LPVPlantSim::load_state(const State& state) {
    check_state(state);
    for (std::size_t i = 0; i < _plants.size(); ++i) {
        _plants[i].sim.load_state(state.plants[i]);
        _weights[_plants[i].plant_id] = state.weights[i];
    }
}

}  // namespace ctlkit
