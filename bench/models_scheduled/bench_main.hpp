#pragma once
// Entry of a model benchmark. Besides the benchmarks the file registers, it measures start-up as
// a model program pays it: each iteration starts this executable afresh in a child mode that
// builds the tables and the model, runs the first step and exits. The figure includes starting
// and ending a process, a little more than the program's own share.
#include <functional>
#include <memory>

#include "ctlkit/simulink.hpp"

namespace bench {

int model_bench_main(int argc, char** argv, const char* startup_name,
                     const std::function<std::unique_ptr<ctlkit::Simulink>()>& make_model);

}  // namespace bench
