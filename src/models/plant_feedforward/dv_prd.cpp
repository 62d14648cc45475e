#include "plant_feedforward/dv_prd.hpp"

#include <string>
#include <utility>

#include "ctlkit/c2d.hpp"
#include "models/normal_source.hpp"
#include "models/numeric.hpp"
#include "models/spare_tags.hpp"

namespace plant_feedforward {
namespace {

const ctlkit::TransferFunction cv1_mv1{
    .mode = "tf_s", .num_s = {1.5}, .den_s = {30.0, 1.0}, .iodelay_s = 15};
const ctlkit::TransferFunction cv1_dv1{
    .mode = "tf_s", .num_s = {2.0}, .den_s = {25.0, 1.0}, .iodelay_s = 10};

constexpr std::array<std::string_view, 3> letters{"A", "B", "C"};

DisturbanceTables build_tables() {
    models::NormalSource source(seed);
    DisturbanceTables t;

    // The noise batch is still drawn so that the disturbances keep their place in the sequence.
    const std::vector<double> pole{1.0, -0.95};
    const std::vector<double> a = models::polymul(pole, pole);
    const std::vector<double> one{1.0};
    t.v1 = models::lfilter(one, a, source.batch(N));
    const double v1_std = models::pstd(t.v1);
    for (double& v : t.v1) {
        v = v * 0.0 / v1_std;
    }

    const std::vector<double> part1_num{1.0, 0.7};
    t.dv1_part1 = models::lfilter(part1_num, a, source.batch(N));
    for (double& d : t.dv1_part1) {
        d = 0.02 * d + 20.0;
    }

    const std::vector<double> dv0_den{1.0, -0.98};
    t.dv0 = models::lfilter(one, dv0_den, source.batch(N));
    for (double& d : t.dv0) {
        d = 0.4 * d;
    }

    ctlkit::DiscreteTf G0 = ctlkit::c2d({2.0}, {30.0, 1}, 15, 1, "zoh");
    t.G0num = std::move(G0.num);
    t.G0den = std::move(G0.den);

    t.dv1_sim = models::lfilter(t.G0num, t.G0den, t.dv0);
    for (double& d : t.dv1_sim) {
        d += 30.0;
    }

    t.dv1.resize(N);
    for (std::size_t n = 0; n < N; ++n) {
        t.dv1[n] = t.dv1_part1[n] + t.dv1_sim[n];
    }
    return t;
}

ctlkit::DataMap build_sim_ini_dict() {
    const DisturbanceTables& t = tables();
    ctlkit::DataMap ini{
        {"MV1_A", 15.0},        {"CV1_A", 31.0},        {"MV1_B", 15.0},
        {"CV1_B", 31.0},        {"MV1_C", 15.0},        {"CV1_C", 31.0},
        {"DV1", t.dv1.front()}, {"DV0", t.dv0.front()}, {"_DV1Sim", t.dv1_sim.front()},
        {"v1", t.v1.front()},   {"SP1", 31.0},
    };
    models::append_run_count_and_spares(ini);
    return ini;
}

// Index into a table of length n for any count, negative ones included.
std::size_t floored_index(std::int64_t k, std::size_t n) {
    const auto length = static_cast<std::int64_t>(n);
    return static_cast<std::size_t>(((k % length) + length) % length);
}

}  // namespace

ctlkit::PlantTable plant_model(std::string_view letter) {
    const std::string x(letter);
    return {{"CV1_" + x, {{"MV1_" + x, cv1_mv1}, {"DV1", cv1_dv1}}}};
}

// Only the three loops' MVs and the set point carried for an outside controller: the step
// overwrites DV1, DV0, _DV1Sim and v1 every time, whatever a client wrote.
std::vector<std::string> writable_tags() {
    return models::with_spare_tags({"MV1_A", "MV1_B", "MV1_C", "SP1"});
}

const DisturbanceTables& tables() {
    static const DisturbanceTables t = build_tables();
    return t;
}

const ctlkit::DataMap& sim_ini_dict() {
    static const ctlkit::DataMap ini = build_sim_ini_dict();
    return ini;
}

DV_Prd::DV_Prd()
    : models::StatefulSim("plant_feedforward", sim_ini_dict()),
      plantA(plant_model("A"), sim_ini_dict(), 1),
      plantB(plant_model("B"), sim_ini_dict(), 1),
      plantC(plant_model("C"), sim_ini_dict(), 1) {
    for (std::size_t i = 0; i < letters.size(); ++i) {
        _noise[i].set("CV1_" + std::string(letters[i]), 0.0);
    }
    set_writable_tags(writable_tags());
}

void DV_Prd::task() {
    ctlkit::DataMap& data = get_data();
    const std::size_t k = floored_index(get_task_count(), N);
    const DisturbanceTables& t = tables();

    data.set("DV0", t.dv0[k]);
    data.set("_DV1Sim", t.dv1_sim[k]);
    data.set("DV1", t.dv1[k]);
    data.set("v1", t.v1[k]);

    const std::array<ctlkit::MIMOSim*, 3> plants{&plantA, &plantB, &plantC};
    for (std::size_t i = 0; i < plants.size(); ++i) {
        _noise[i].value_at(0) = t.v1[k];
        data.merge(plants[i]->run(data, _noise[i]));
    }
    data.set("RunCount", static_cast<double>(get_task_count()));
}

std::vector<models::NamedPart> DV_Prd::state_parts() {
    return {{"plantA", plantA}, {"plantB", plantB}, {"plantC", plantC}};
}

}  // namespace plant_feedforward
