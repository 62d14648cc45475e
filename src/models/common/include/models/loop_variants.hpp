#pragma once
// Loop copies of a plant: the open-loop and PID copies of a table and of its initial values.
#include <string_view>

#include "ctlkit/data_map.hpp"
#include "ctlkit/plant_table.hpp"

namespace models {

// In every output and input key "CV" becomes prefix+"CV" and "MV" becomes prefix+"MV"
// (prefix "OPEN_" or "PID_"); DV keys and the entries are unchanged.
ctlkit::PlantTable rename_loop_variant(const ctlkit::PlantTable& table, std::string_view prefix);
// For every key starting with "MV" (in order) the prefixed key with the same value, then likewise
// for keys starting with "CV"; other keys get no copy.
ctlkit::DataMap prefixed_copy(const ctlkit::DataMap& process_ini_dict, std::string_view prefix);

}  // namespace models
