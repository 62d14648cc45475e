#include "models/spare_tags.hpp"

namespace models {
namespace {

constexpr int spare_count = 8;

std::string spare_tag(int k) {
    return "BK" + std::to_string(k);
}

}  // namespace

void append_run_count_and_spares(ctlkit::DataMap& table) {
    table.set("RunCount", 0);
    for (int k = 1; k <= spare_count; ++k) {
        table.set(spare_tag(k), 0.0);
    }
}

std::vector<std::string> with_spare_tags(std::vector<std::string> inputs) {
    for (int k = 1; k <= spare_count; ++k) {
        inputs.push_back(spare_tag(k));
    }
    return inputs;
}

}  // namespace models
