#pragma once
// The variables both benchmark servers hold: ns=2;s=Bench.V0000 ... Bench.V0999, Doubles.
#include <cstdio>
#include <string>

namespace bench {

constexpr int read_variable_count = 1000;

inline std::string read_variable_name(int index) {
    char name[16];
    std::snprintf(name, sizeof name, "Bench.V%04d", index);
    return name;
}

}  // namespace bench
