#include "ctlkit/mimo_sim.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "zoh.hpp"

namespace ctlkit {

namespace {

constexpr std::size_t not_cached = std::numeric_limits<std::size_t>::max();

// Map look-up through an index remembered from the previous call: the model hands the same map
// every step, so the remembered slot nearly always holds the tag and no hashing is needed.
std::optional<double> cached_find(const DataMap& map, const std::string& tag, std::size_t& index) {
    if (index < map.size() && map.key_at(index) == tag) {
        return map.value_at(index);
    }
    const auto found = map.index_of(tag);
    if (!found) {
        return std::nullopt;
    }
    index = *found;
    return map.value_at(index);
}

}  // namespace

struct MIMOSim::Impl {
    struct Input {
        std::string tag;
        double initial;
        std::size_t cached = not_cached;
    };
    // One path's sampled model (see zoh.hpp); its coefficients live in `coefficients` from
    // `coefficient_offset` as Phi (n×n), Gamma0, Gamma1, C (n each), D, its state in `states`.
    struct Path {
        std::size_t input;
        std::size_t n;
        std::size_t d;
        std::size_t feedthrough_lag;
        std::size_t coefficient_offset;
        std::size_t state_offset;
    };
    struct Output {
        double initial;
        std::size_t first_path;
        std::size_t end_path;
        std::size_t noise_cached = not_cached;
    };

    std::vector<Input> inputs;
    std::vector<Path> paths;
    std::vector<Output> outputs;
    std::vector<double> coefficients;
    std::vector<double> states;
    std::vector<double> scratch;  // the next state of the path being advanced
    // Input deviations from their initial values, one ring of ring_length per input; all rings
    // share the newest slot `head`. Before the start the inputs sat at their initial values.
    std::vector<double> history;
    std::vector<double> newest;  // this step's deviations, read before any state changes
    std::size_t ring_length = 2;
    std::size_t head = 0;
    DataMap result;

    std::size_t input_index(const std::string& tag, const std::string& output, const DataMap& ini);
    void add_path(const std::string& output, const PlantPath& plant_path, const DataMap& ini,
                  double Ts);
    double advance(const Path& path);
};

std::size_t MIMOSim::Impl::input_index(const std::string& tag, const std::string& output,
                                       const DataMap& ini) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].tag == tag) {
            return i;
        }
    }
    if (!ini.contains(tag)) {
        throw std::invalid_argument("ini has no value for input " + tag + " of " + output);
    }
    inputs.push_back({tag, ini.at(tag)});
    return inputs.size() - 1;
}

void MIMOSim::Impl::add_path(const std::string& output, const PlantPath& plant_path,
                             const DataMap& ini, double Ts) {
    const TransferFunction& tf = plant_path.tf;
    const std::string where = " of " + output + "/" + plant_path.input;
    if (tf.mode != "tf_s") {
        throw std::invalid_argument("mode" + where + " is \"" + tf.mode +
                                    "\"; the only mode is \"tf_s\"");
    }
    if (tf.IntegralMark != 0.0 && tf.IntegralMark != 1.0) {
        throw std::invalid_argument("IntegralMark" + where + " must be 0 or 1");
    }
    std::vector<double> den = tf.den_s;
    if (tf.IntegralMark == 1.0 && !den.empty()) {
        den.push_back(0.0);  // one more factor s: the path integrates
    }
    const detail::ZohPath zoh = detail::discretise_zoh(
        tf.num_s, den, tf.iodelay_s, Ts,
        {.num = "num_s", .den = "den_s", .delay = "iodelay_s", .where = where});
    Path path{.input = input_index(plant_path.input, output, ini),
              .n = zoh.n,
              .d = zoh.d,
              .feedthrough_lag = zoh.feedthrough_lag,
              .coefficient_offset = coefficients.size(),
              .state_offset = states.size()};
    coefficients.insert(coefficients.end(), zoh.Phi.begin(), zoh.Phi.end());
    coefficients.insert(coefficients.end(), zoh.Gamma0.begin(), zoh.Gamma0.end());
    coefficients.insert(coefficients.end(), zoh.Gamma1.begin(), zoh.Gamma1.end());
    coefficients.insert(coefficients.end(), zoh.C.begin(), zoh.C.end());
    coefficients.push_back(zoh.D);
    states.resize(states.size() + zoh.n, 0.0);
    scratch.resize(std::max(scratch.size(), zoh.n));
    ring_length = std::max(ring_length, std::bit_ceil(zoh.d + 2));
    paths.push_back(path);
}

double MIMOSim::Impl::advance(const Path& path) {
    const std::size_t mask = ring_length - 1;
    const double* ring = history.data() + path.input * ring_length;
    const double u_new = ring[(head - path.d) & mask];
    const double u_old = ring[(head - path.d - 1) & mask];
    const double u_direct = ring[(head - path.feedthrough_lag) & mask];
    const std::size_t n = path.n;
    const double* Phi = coefficients.data() + path.coefficient_offset;
    const double* Gamma0 = Phi + n * n;
    const double* Gamma1 = Gamma0 + n;
    const double* C = Gamma1 + n;
    const double D = C[n];
    double* x = states.data() + path.state_offset;
    if (n == 1) {  // first-order paths are most of every table
        x[0] = Phi[0] * x[0] + Gamma0[0] * u_new + Gamma1[0] * u_old;
        return C[0] * x[0] + D * u_direct;
    }
    for (std::size_t i = 0; i < n; ++i) {
        double next = Gamma0[i] * u_new + Gamma1[i] * u_old;
        for (std::size_t j = 0; j < n; ++j) {
            next += Phi[i * n + j] * x[j];
        }
        scratch[i] = next;
    }
    double y = D * u_direct;
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = scratch[i];
        y += C[i] * x[i];
    }
    return y;
}

MIMOSim::MIMOSim(const PlantTable& table, const DataMap& ini, double Ts)
    : _impl(std::make_unique<Impl>()) {
    Impl& impl = *_impl;
    for (const PlantOutput& output : table) {
        if (impl.result.contains(output.output)) {
            throw std::invalid_argument("output " + output.output + " appears twice in the table");
        }
        if (!ini.contains(output.output)) {
            throw std::invalid_argument("ini has no value for output " + output.output);
        }
        Impl::Output entry{.initial = ini.at(output.output),
                           .first_path = impl.paths.size(),
                           .end_path = impl.paths.size()};
        for (const PlantPath& path : output.paths) {
            for (std::size_t p = entry.first_path; p < impl.paths.size(); ++p) {
                if (impl.inputs[impl.paths[p].input].tag == path.input) {
                    throw std::invalid_argument("input " + path.input + " appears twice for " +
                                                output.output);
                }
            }
            impl.add_path(output.output, path, ini, Ts);
        }
        entry.end_path = impl.paths.size();
        impl.outputs.push_back(entry);
        impl.result.set(output.output, entry.initial);
    }
    impl.history.assign(impl.inputs.size() * impl.ring_length, 0.0);
    impl.newest.assign(impl.inputs.size(), 0.0);
}

MIMOSim::~MIMOSim() = default;
MIMOSim::MIMOSim(MIMOSim&&) noexcept = default;
MIMOSim& MIMOSim::operator=(MIMOSim&&) noexcept = default;

const DataMap& MIMOSim::run(const DataMap& u_Value_Dict, const DataMap& v_Value_Dict) {
    Impl& impl = *_impl;
    // Read every input first: a missing tag leaves the simulator exactly as it was.
    for (std::size_t i = 0; i < impl.inputs.size(); ++i) {
        Impl::Input& input = impl.inputs[i];
        const auto value = cached_find(u_Value_Dict, input.tag, input.cached);
        if (!value) {
            throw MissingTag(input.tag);
        }
        impl.newest[i] = *value - input.initial;
    }
    impl.head = (impl.head + 1) & (impl.ring_length - 1);
    for (std::size_t i = 0; i < impl.inputs.size(); ++i) {
        impl.history[i * impl.ring_length + impl.head] = impl.newest[i];
    }
    for (std::size_t o = 0; o < impl.outputs.size(); ++o) {
        Impl::Output& output = impl.outputs[o];
        double response = 0.0;
        for (std::size_t p = output.first_path; p < output.end_path; ++p) {
            response += impl.advance(impl.paths[p]);
        }
        const auto noise = cached_find(v_Value_Dict, impl.result.key_at(o), output.noise_cached);
        impl.result.value_at(o) = output.initial + response + noise.value_or(0.0);
    }
    return impl.result;
}

MIMOSim::State MIMOSim::save_state() const {
    return {_impl->states, _impl->history, _impl->head};
}

void MIMOSim::check_state(const State& state) const {
    const Impl& impl = *_impl;
    if (state.states.size() != impl.states.size()) {
        throw std::invalid_argument("the state has " + std::to_string(state.states.size()) +
                                    " path states, the plant " +
                                    std::to_string(impl.states.size()));
    }
    if (state.history.size() != impl.history.size()) {
        throw std::invalid_argument("the state has " + std::to_string(state.history.size()) +
                                    " delay-line slots, the plant " +
                                    std::to_string(impl.history.size()));
    }
    if (state.head >= impl.ring_length) {
        throw std::invalid_argument("the state's newest delay-line slot " +
                                    std::to_string(state.head) + " is beyond the " +
                                    std::to_string(impl.ring_length) + " slots of a line");
    }
}

void MIMOSim::load_state(const State& state) {
    check_state(state);
    // Equal sizes: the copies reuse the storage and cannot fail half-way.
    std::copy(state.states.begin(), state.states.end(), _impl->states.begin());
    std::copy(state.history.begin(), state.history.end(), _impl->history.begin());
    _impl->head = state.head;
}

}  // namespace ctlkit
