#pragma once
// A plant table: output tag, then input tag, then one continuous transfer-function entry.
// Both levels keep the order in which the model writes them.
#include <string>
#include <vector>

namespace ctlkit {

// K·e^(−iodelay_s·s)·num_s(s)/den_s(s); coefficients highest power of s first.
struct TransferFunction {
    std::string mode = "tf_s";
    std::vector<double> num_s;
    std::vector<double> den_s;
    double iodelay_s = 0.0;
    double IntegralMark = 0.0;  // 1: the path integrates (an extra 1/s)
};

struct PlantPath {
    std::string input;
    TransferFunction tf;
};

struct PlantOutput {
    std::string output;
    std::vector<PlantPath> paths;
};

using PlantTable = std::vector<PlantOutput>;

}  // namespace ctlkit
