#pragma once
// The tags of the training plant that a client may write, read off its step independently of the
// model's own declaration: the outside loop's MV1, DV1, the PID's limits, set point and tuning,
// the two switches, the open loop's MV, the PID output (its tracking value), the CV limits it
// carries, and the spare tags. Everything else the step computes.
#include <string>
#include <vector>

namespace plant_test_support {

inline const std::vector<std::string> siso_inputs{"MV1",      "DV1",         "MV1_HI",
                                                  "MV1_LO",   "SP1",         "CV1_HI",
                                                  "CV1_LO",   "SET_CV1_STD", "SET_DV1_RANDOM",
                                                  "OPEN_MV1", "PID_MV1",     "PID_KP",
                                                  "PID_TI",   "PID_TD",      "PID_N",
                                                  "BK1",      "BK2",         "BK3",
                                                  "BK4",      "BK5",         "BK6",
                                                  "BK7",      "BK8"};

}  // namespace plant_test_support
