#include "opcua/status.hpp"

#include <array>
#include <cstdio>
#include <string_view>

namespace opcua {
namespace {

struct NamedStatus {
    StatusCode status;
    std::string_view name;
};

#define OPCUA_STATUS_NAME(name, value) NamedStatus{status::name, #name},
constexpr std::array known_statuses{OPCUA_STATUS_CODES(OPCUA_STATUS_NAME)};
#undef OPCUA_STATUS_NAME

}  // namespace

std::string status_name(StatusCode status) {
    auto plain = status.without_info_bits();
    auto overflowed = StatusCode(plain.code | info_bits::data_value | info_bits::overflow);
    for (const auto& known : known_statuses) {
        if (known.status == plain && (status == plain || status == overflowed)) {
            return std::string(known.name) + (status == plain ? "" : "#Overflow");
        }
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", status.code);
    return text;
}

}  // namespace opcua
