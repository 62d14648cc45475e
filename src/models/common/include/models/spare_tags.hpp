#pragma once
// The tags every model program carries for outside use beside its own: RunCount, which the step
// writes, and the spare tags BK1 to BK8, which no model reads or writes, so a client may.
#include <string>
#include <vector>

#include "ctlkit/data_map.hpp"

namespace models {

// The last section of every initial tag table: RunCount 0, then BK1 to BK8 at 0.0.
void append_run_count_and_spares(ctlkit::DataMap& table);

// The tags a client may write: a program's inputs, then BK1 to BK8.
std::vector<std::string> with_spare_tags(std::vector<std::string> inputs);

}  // namespace models
