/*
 * Derives the renamed variants of one loop: a plant table whose every CV and MV name gets a
 * prefix, and a prefixed copy of the MV and CV tags of an initial tag table.
 */
#include "models/loop_variants.hpp"

#include <string>

namespace models {

namespace {

// The search resumes past the inserted text, so a replacement that itself holds the searched text,
// as OPEN_CV holds CV, is not rewritten again.
std::string replace_all(std::string key, std::string_view from, const std::string& to) {
    for (std::size_t at = key.find(from); at != std::string::npos;
         at = key.find(from, at + to.size())) {
        key.replace(at, from.size(), to);
    }
    return key;
}

// Every CV and MV inside the key gets the prefix: CV1 with OPEN_ becomes OPEN_CV1.
std::string rename_key(const std::string& key, std::string_view prefix) {
    const std::string p(prefix);
    return replace_all(replace_all(key, "CV", p + "CV"), "MV", p + "MV");
}

}  // namespace

ctlkit::PlantTable rename_loop_variant(const ctlkit::PlantTable& table, std::string_view prefix) {
    ctlkit::PlantTable renamed = table;
    for (ctlkit::PlantOutput& output : renamed) {
        output.output = rename_key(output.output, prefix);
        for (ctlkit::PlantPath& path : output.paths) {
            path.input = rename_key(path.input, prefix);
        }
    }
    return renamed;
}

ctlkit::DataMap prefixed_copy(const ctlkit::DataMap& process_ini_dict, std::string_view prefix) {
    ctlkit::DataMap copy;
    // All MV tags are set before all CV tags; tags starting with neither are left out.
    for (std::string_view kind : {"MV", "CV"}) {
        for (const auto& [tag, value] : process_ini_dict) {
            if (tag.starts_with(kind)) {
                copy.set(std::string(prefix) + tag, value);
            }
        }
    }
    return copy;
}

}  // namespace models
