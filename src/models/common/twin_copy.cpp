#include "models/twin_copy.hpp"

#include <stdexcept>
#include <utility>

#include "models/loop_variants.hpp"

namespace models {

ctlkit::PlantTable first_order_table(std::span<const std::string> outputs,
                                     std::span<const std::string> inputs,
                                     std::span<const std::vector<FirstOrderPath>> paths) {
    if (paths.size() != outputs.size()) {
        throw std::invalid_argument("first_order_table: one row of paths per output");
    }
    ctlkit::PlantTable table;
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        if (paths[o].size() != inputs.size()) {
            throw std::invalid_argument("first_order_table: row " + outputs[o] +
                                        " needs one path per input");
        }
        ctlkit::PlantOutput row{.output = outputs[o], .paths = {}};
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const auto& path = paths[o][i];
            row.paths.push_back({.input = inputs[i],
                                 .tf = {.mode = "tf_s",
                                        .num_s = {0, path.K},
                                        .den_s = {path.T, 1},
                                        .iodelay_s = path.D}});
        }
        table.push_back(std::move(row));
    }
    return table;
}

namespace {

std::vector<std::string> output_tags(const ctlkit::PlantTable& table, const std::string& prefix) {
    std::vector<std::string> tags;
    for (const auto& row : table) {
        tags.push_back(prefix + row.output);
    }
    return tags;
}

SequenceMap noise_sequences(NormalSource& source, std::size_t n,
                            const ctlkit::PlantTable& plant_model,
                            std::span<const FilterCoefficients> filters) {
    if (filters.size() != plant_model.size()) {
        throw std::invalid_argument("noise_sequences: one filter per output");
    }
    SequenceMap v;
    for (std::size_t k = 0; k < plant_model.size(); ++k) {
        v.push_back({plant_model[k].output, noise_sequence(source, n, filters[k])});
    }
    return v;
}

std::vector<OutputStatistics> output_statistics(const ctlkit::PlantTable& table) {
    std::vector<OutputStatistics> windows;
    for (const auto& row : table) {
        windows.emplace_back(row.output);
    }
    return windows;
}

}  // namespace

TwinCopyTables twin_copy_tables(ctlkit::PlantTable plant_model,
                                const ctlkit::DataMap& process_ini_dict,
                                const ctlkit::DataMap& carried) {
    ctlkit::DataMap table;
    table.merge(process_ini_dict);
    table.merge(prefixed_copy(process_ini_dict, "OPEN_"));
    append_statistics_keys(table, output_tags(plant_model, ""));
    append_statistics_keys(table, output_tags(plant_model, "OPEN_"));
    table.merge(carried);
    append_run_count_and_spares(table);
    auto plant_model_OPEN = rename_loop_variant(plant_model, "OPEN_");
    return {.plant_model = std::move(plant_model),
            .plant_model_OPEN = std::move(plant_model_OPEN),
            .sim_ini_dict = std::move(table)};
}

TwinCopySim::TwinCopySim(std::string program, const TwinCopyTables& tables, std::uint32_t seed,
                         std::span<const FilterCoefficients> noise_filters)
    : StatefulSim(std::move(program), tables.sim_ini_dict),
      plant(tables.plant_model, tables.sim_ini_dict, 1),
      plant_open(tables.plant_model_OPEN, tables.sim_ini_dict, 1),
      _random(seed),
      v(noise_sequences(_random, N, tables.plant_model, noise_filters)),
      cv_array_dict(output_statistics(tables.plant_model)),
      open_cv_array_dict(output_statistics(tables.plant_model_OPEN)) {
    for (const auto& tag : output_tags(tables.plant_model, "")) {
        _v_dict.set(tag, 0.0);
    }
    for (const auto& tag : output_tags(tables.plant_model_OPEN, "")) {
        _v_dict.set(tag, 0.0);
    }
}

const ctlkit::DataMap& TwinCopySim::noise_map(const ctlkit::DataMap& data) {
    const std::size_t count = sequence_index();
    const double Vstd = noise_level(data, "SET_CV_STD");
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double noise = Vstd * v[i].values[count];
        _v_dict.value_at(i) = noise;
        _v_dict.value_at(n + i) = noise;
    }
    return _v_dict;
}

void TwinCopySim::run_copies(ctlkit::DataMap& data, const ctlkit::DataMap& v_dict) {
    data.merge(plant.run(data, v_dict));
    data.merge(plant_open.run(data, v_dict));
    for (std::size_t i = 0; i < cv_array_dict.size(); ++i) {
        cv_array_dict[i].append(data);
        open_cv_array_dict[i].append(data);
        cv_array_dict[i].publish(data);
        open_cv_array_dict[i].publish(data);
    }
    data.set("RunCount", static_cast<double>(get_task_count()));
}

std::vector<NamedPart> TwinCopySim::state_parts() {
    std::vector<NamedPart> parts{{"plant", plant}, {"plant_open", plant_open}, {"random", _random}};
    for (auto* windows : {&cv_array_dict, &open_cv_array_dict}) {
        for (OutputStatistics& window : *windows) {
            parts.emplace_back(statistics_tag(window.output()), window);
        }
    }
    return parts;
}

}  // namespace models
