// Saving and restoring a plant program's whole state: the steps after a restore repeat bit for
// bit, and a state that is not the program's own, or not whole, is refused without touching the
// running model.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "SISO/siso.hpp"
#include "ctlkit/pid.hpp"
#include "fractionator/fractionator.hpp"
#include "models/state_codec.hpp"
#include "models/stateful_sim.hpp"
#include "models/statistics_window.hpp"
#include "plant_coupled/plant_coupled.hpp"
#include "plant_feedforward/dv_prd.hpp"
#include "plant_integrating/plant_integrating.hpp"
#include "plant_scheduled/lpv_siso.hpp"

namespace {

using nlohmann::json;

constexpr std::int64_t last_step = 1000;
constexpr std::int64_t saved_at = 400;

// Client writes merged before the step of that number, as the gateway task merges them.
using Writes = std::multimap<std::int64_t, std::pair<std::string, double>>;

struct Program {
    const char* name;
    std::function<std::unique_ptr<models::StatefulSim>()> make;
    // Chosen to reach every part: noise and random disturbances switched on, MV steps before and
    // after the save, the PID overwritten by hand and run without integral action.
    Writes writes;
};

template <class Model>
std::function<std::unique_ptr<models::StatefulSim>()> maker() {
    return [] { return std::make_unique<Model>(); };
}

const std::vector<Program>& programs() {
    static const std::vector<Program> table{
        {"SISO",
         maker<siso::SISOSim>(),
         {{20, {"SET_CV1_STD", 0.4}},
          {60, {"SET_DV1_RANDOM", 1}},
          {100, {"MV1", 35}},
          {250, {"SP1", 33}},
          {390, {"OPEN_MV1", 22}},
          {430, {"PID_MV1", 45}},
          {520, {"PID_TI", 0}},
          {600, {"MV1", 20}},
          {700, {"SET_DV1_RANDOM", 0}},
          {800, {"PID_TD", 5}}}},
        {"plant_integrating",
         maker<plant_integrating::SISOSim>(),
         {{10, {"SET_CV_STD", 0.3}},
          {50, {"SET_DV_RANDOM", 1}},
          {80, {"MV1", 60}},
          {200, {"OPEN_MV1", 90}},
          {399, {"SP1", 55}},
          {450, {"MV1", 5}},
          {650, {"PID_MV1", 0}},
          {900, {"OPEN_MV1", 10}}}},
        {"fractionator",
         maker<fractionator::ShellSim>(),
         {{30, {"MV1", 18}},
          {150, {"MV3", 30}},
          {400, {"OPEN_MV2", 25}},
          {500, {"SET_DV_RANDOM", 0}},
          {510, {"DV2", 12}},
          {800, {"SET_CV_STD", 2.5}}}},
        {"plant_coupled",
         maker<plant_coupled::Sim>(),
         {{5, {"SET_CV_STD", 1}},
          {40, {"SET_DV_RANDOM", 1}},
          {120, {"MV2", 44}},
          {401, {"OPEN_MV1", 30}},
          {777, {"MV1", 38}}}},
        {"plant_scheduled",
         maker<plant_scheduled::LPVSISO>(),
         {{90, {"MV1_A", 17}},
          {300, {"MV1_C", 12}},
          {550, {"MV1_B", 16}},
          {620, {"SET_CV_STD", 0}},
          {900, {"SET_DV_RANDOM", 0}}}},
        {"plant_feedforward",
         maker<plant_feedforward::DV_Prd>(),
         {{70, {"MV1_A", 18}}, {350, {"MV1_B", 11}}, {480, {"MV1_C", 16}}, {990, {"SP1", 30}}}},
    };
    return table;
}

// The bit patterns of every value the model publishes after each step, so NaN compares too.
using Published = std::vector<std::vector<std::uint64_t>>;

void step_with_writes(models::StatefulSim& model, const Writes& writes) {
    const std::int64_t next = model.get_task_count() + 1;
    std::vector<std::pair<std::string, double>> due;
    for (auto [at, end] = writes.equal_range(next); at != end; ++at) {
        due.push_back(at->second);
    }
    ASSERT_TRUE(model.merge_writes(due).empty()) << "step " << next;
    model.step();
}

Published run_to(models::StatefulSim& model, const Writes& writes, std::int64_t until) {
    Published published;
    while (model.get_task_count() < until) {
        step_with_writes(model, writes);
        std::vector<std::uint64_t> bits;
        for (const auto& entry : model.get_data()) {
            bits.push_back(std::bit_cast<std::uint64_t>(entry.value));
        }
        published.push_back(std::move(bits));
    }
    return published;
}

void expect_same_run(const Published& expected, const Published& actual, const char* what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t k = 0; k < expected.size(); ++k) {
        ASSERT_EQ(actual[k], expected[k])
            << what << ": values differ after step " << saved_at + 1 + static_cast<std::int64_t>(k);
    }
}

// Saved at step 400 of a run to 1000, the state repeats the last 600 steps exactly: restored
// into the same model after its run (through the state's text), and into a fresh one.
TEST(ModelState, RestoredRunRepeatsBitForBit) {
    for (const Program& program : programs()) {
        SCOPED_TRACE(program.name);
        auto model = program.make();
        run_to(*model, program.writes, saved_at);
        const std::string saved = model->snapshot().dump();
        const Published first = run_to(*model, program.writes, last_step);

        model->restore(json::parse(saved));
        EXPECT_EQ(model->get_task_count(), saved_at);
        expect_same_run(first, run_to(*model, program.writes, last_step), "same model");

        auto fresh = program.make();
        fresh->restore(json::parse(saved));
        expect_same_run(first, run_to(*fresh, program.writes, last_step), "fresh model");
    }
}

// The state's first-line promises: its program and format, and values that survive as bits.
TEST(ModelState, StateNamesItsProgramAndFormat) {
    for (const Program& program : programs()) {
        const json state = program.make()->snapshot();
        EXPECT_EQ(state.at("program"), program.name);
        EXPECT_EQ(state.at("format"), models::state_format);
        EXPECT_TRUE(state.at("parts").contains("simulink")) << program.name;
    }
}

// Through the JSON text and back, every real keeps its bits: NaN with its payload, negative
// zero, the infinities, the smallest subnormal.
TEST(ModelState, RealsSurviveTheTextBitForBit) {
    const double nan = std::bit_cast<double>(std::uint64_t{0x7ff800000000beefu});
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> reals{nan, -0.0, inf, -inf, 5e-324, 0.1 + 0.2, -1e308};
    ctlkit::PID::State pid{.KP = nan,
                           .TI = -0.0,
                           .TD = inf,
                           .N = -inf,
                           .OP_HI = 5e-324,
                           .OP_LO = 0.1 + 0.2,
                           .started = true,
                           .e_prev = -1e308,
                           .pv_prev = 0,
                           .D = 1,
                           .positional = false,
                           .bias = 2,
                           .last_output = 3};
    models::StatisticsWindow::State window{.values = reals, .next = 3, .size = 7};

    const json text = json::parse(models::StateWriter::encode(pid).dump());
    const auto pid_back = models::StateReader::decode<ctlkit::PID::State>(text, "pid");
    const json window_text = json::parse(models::StateWriter::encode(window).dump());
    const auto window_back =
        models::StateReader::decode<models::StatisticsWindow::State>(window_text, "window");

    const std::vector<double> pid_reals{pid.KP, pid.TI, pid.TD, pid.N, pid.OP_HI, pid.OP_LO};
    const std::vector<double> pid_reals_back{pid_back.KP, pid_back.TI,    pid_back.TD,
                                             pid_back.N,  pid_back.OP_HI, pid_back.OP_LO};
    for (std::size_t i = 0; i < reals.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(window_back.values[i]),
                  std::bit_cast<std::uint64_t>(reals[i]))
            << "window value " << i;
    }
    for (std::size_t i = 0; i < pid_reals.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(pid_reals_back[i]),
                  std::bit_cast<std::uint64_t>(pid_reals[i]))
            << "PID real " << i;
    }
    EXPECT_EQ(pid_back.e_prev, -1e308);
    EXPECT_TRUE(pid_back.started);
    EXPECT_EQ(window_back.next, 3u);
    EXPECT_EQ(window_back.size, 7u);
}

// A refused state leaves the model exactly as it was: its state before and after are equal, and
// it steps on as if nothing had been tried.
void expect_refused(models::StatefulSim& model, const json& state, const std::string& reason,
                    const std::string& what) {
    const json before = model.snapshot();
    try {
        model.restore(state);
        ADD_FAILURE() << what << ": the state was accepted";
    } catch (const models::StateError& error) {
        EXPECT_NE(std::string(error.what()).find(reason), std::string::npos)
            << what << ": " << error.what();
    }
    EXPECT_EQ(model.snapshot(), before) << what << ": the refused state changed the model";
}

TEST(ModelState, StateOfAnotherProgramIsRefusedNamingBoth) {
    const auto& table = programs();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Program& other = table[(i + 1) % table.size()];
        auto model = table[i].make();
        run_to(*model, table[i].writes, 50);
        expect_refused(*model, other.make()->snapshot(),
                       std::string("one of ") + other.name + ", not of " + table[i].name,
                       table[i].name);
    }
}

// The first text of reals (or the single real) found in a part, depth first.
json* first_reals(json& node) {
    if (node.is_string() && node.get_ref<const std::string&>().size() >= 16) {
        return &node;
    }
    if (node.is_structured()) {
        for (auto& child : node) {
            if (json* found = first_reals(child)) {
                return found;
            }
        }
    }
    return nullptr;
}

// Every part cut short in turn: whichever part comes last in loading, the parts before it would
// differ if they were loaded early, as the state is from step 200 and the model runs at step 400.
TEST(ModelState, StateWithAPartCutShortIsRefusedWithoutChange) {
    for (const Program& program : programs()) {
        auto model = program.make();
        run_to(*model, program.writes, 200);
        const json earlier = model->snapshot();
        run_to(*model, program.writes, saved_at);
        for (const auto& [part, unused] : earlier.at("parts").items()) {
            json state = earlier;
            json* reals = first_reals(state["parts"][part]);
            ASSERT_NE(reals, nullptr) << program.name << " " << part;
            const auto text = reals->get<std::string>();
            *reals = text.substr(0, text.size() - 16);
            expect_refused(*model, state, part, std::string(program.name) + ", " + part);
        }
    }
}

// Malformed envelopes and fields, refused the same way.
TEST(ModelState, MalformedOrTruncatedStateIsRefusedWithoutChange) {
    struct Corruption {
        const char* what;
        std::function<void(json&)> apply;
        const char* reason;
    };
    const std::vector<Corruption> corruptions{
        {"another format", [](json& s) { s["format"] = models::state_format + 1; }, "reads format"},
        {"no program", [](json& s) { s.erase("program"); }, "no \"program\""},
        {"last part missing", [](json& s) { s["parts"].erase(std::prev(s["parts"].end())); },
         "has no part"},
        {"a part too many", [](json& s) { s["parts"]["extra"] = json::object(); }, "does not have"},
        {"a digit cut off",
         [](json& s) {
             json& data = s["parts"]["simulink"]["data"]["values"];
             data = data.get<std::string>().substr(1);
         },
         "not whole reals"},
        {"a tag renamed", [](json& s) { s["parts"]["simulink"]["data"]["tags"][0] = "XX"; },
         "has XX where the model has"},
        {"a count of the wrong type", [](json& s) { s["parts"]["simulink"]["task_count"] = "400"; },
         "not an integer"},
    };
    for (const Program& program : programs()) {
        auto model = program.make();
        run_to(*model, program.writes, 200);
        const json earlier = model->snapshot();
        run_to(*model, program.writes, saved_at);
        for (const Corruption& corruption : corruptions) {
            json state = earlier;
            corruption.apply(state);
            expect_refused(*model, state, corruption.reason,
                           std::string(program.name) + ", " + corruption.what);
        }
        EXPECT_EQ(model->get_task_count(), saved_at);
    }
}

}  // namespace
