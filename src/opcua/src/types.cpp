#include "opcua/types.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace opcua {
namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t unix_epoch_in_ticks = 11644473600LL * 10'000'000LL;

constexpr std::string_view base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t chunk = uint32_t(bytes[i]) << 16;
        std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        if (n > 1)
            chunk |= uint32_t(bytes[i + 1]) << 8;
        if (n > 2)
            chunk |= bytes[i + 2];
        for (std::size_t k = 0; k < 4; ++k) {
            out += k <= n ? base64_alphabet[(chunk >> (18 - 6 * k)) & 63] : '=';
        }
    }
    return out;
}

std::vector<uint8_t> base64_decode(std::string_view text) {
    std::vector<uint8_t> out;
    uint32_t accumulator = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=')
            break;
        auto index = base64_alphabet.find(c);
        if (index == std::string_view::npos) {
            throw std::invalid_argument("invalid base64 text in NodeId");
        }
        accumulator = (accumulator << 6) | uint32_t(index);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(accumulator >> bits));
        }
    }
    return out;
}

template <class T>
T parse_number(std::string_view text, const char* what) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        throw std::invalid_argument(std::string("invalid ") + what + ": \"" + std::string(text) +
                                    "\"");
    }
    return value;
}

unsigned hex_value(char c) {
    if (c >= '0' && c <= '9')
        return unsigned(c - '0');
    if (c >= 'a' && c <= 'f')
        return unsigned(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return unsigned(c - 'A' + 10);
    throw std::invalid_argument("invalid hexadecimal digit in Guid");
}

// A numeric scalar widened without loss to one of three carriers.
using Widened = std::variant<std::monostate, int64_t, uint64_t, double>;

Widened widen(const Variant& value) {
    return std::visit(
        [](const auto& v) -> Widened {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                return std::monostate{};
            } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
                return int64_t(v);
            } else if constexpr (std::is_integral_v<T>) {
                return uint64_t(v);
            } else if constexpr (std::is_floating_point_v<T>) {
                return double(v);
            } else {
                return std::monostate{};
            }
        },
        value.value);
}

template <class Target>
std::optional<Variant> narrow(const Widened& source) {
    return std::visit(
        [](const auto& v) -> std::optional<Variant> {
            using Source = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<Source, std::monostate>) {
                return std::nullopt;
            } else if constexpr (std::is_floating_point_v<Target>) {
                auto converted = static_cast<Target>(v);
                if (std::isnan(static_cast<long double>(v))) {
                    return Variant(converted);
                }
                if (static_cast<long double>(converted) != static_cast<long double>(v)) {
                    return std::nullopt;
                }
                return Variant(converted);
            } else {
                auto wide = static_cast<long double>(v);
                if (!std::isfinite(wide) || std::trunc(wide) != wide ||
                    wide < static_cast<long double>(std::numeric_limits<Target>::min()) ||
                    wide > static_cast<long double>(std::numeric_limits<Target>::max())) {
                    return std::nullopt;
                }
                return Variant(static_cast<Target>(v));
            }
        },
        source);
}

}  // namespace

std::string_view builtin_type_name(BuiltinType type) {
    static constexpr std::string_view names[] = {
        "Null",          "Boolean",       "SByte",           "Byte",           "Int16",
        "UInt16",        "Int32",         "UInt32",          "Int64",          "UInt64",
        "Float",         "Double",        "String",          "DateTime",       "Guid",
        "ByteString",    "XmlElement",    "NodeId",          "ExpandedNodeId", "StatusCode",
        "QualifiedName", "LocalizedText", "ExtensionObject", "DataValue",      "Variant",
        "DiagnosticInfo"};
    auto index = static_cast<std::size_t>(type);
    return index < std::size(names) ? names[index] : "Unknown";
}

DateTime DateTime::now() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return from_unix_nanoseconds(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

DateTime DateTime::from_unix_nanoseconds(int64_t nanoseconds) {
    return DateTime{nanoseconds / 100 + unix_epoch_in_ticks};
}

int64_t DateTime::to_unix_nanoseconds() const {
    return (ticks - unix_epoch_in_ticks) * 100;
}

std::string Guid::to_string() const {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", data1,
                  data2, data3, data4[0], data4[1], data4[2], data4[3], data4[4], data4[5],
                  data4[6], data4[7]);
    return text;
}

Guid Guid::parse(std::string_view text) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-') {
        throw std::invalid_argument("invalid Guid: \"" + std::string(text) + "\"");
    }
    std::string digits;
    for (char c : text) {
        if (c != '-')
            digits += c;
    }
    auto byte_at = [&](std::size_t i) {
        return uint8_t(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
    };
    Guid guid;
    guid.data1 = uint32_t(byte_at(0)) << 24 | uint32_t(byte_at(1)) << 16 |
                 uint32_t(byte_at(2)) << 8 | byte_at(3);
    guid.data2 = uint16_t(byte_at(4) << 8 | byte_at(5));
    guid.data3 = uint16_t(byte_at(6) << 8 | byte_at(7));
    for (std::size_t i = 0; i < 8; ++i) {
        guid.data4[i] = byte_at(8 + i);
    }
    return guid;
}

ByteString ByteString::from_text(std::string_view text) {
    return ByteString(std::vector<uint8_t>(text.begin(), text.end()));
}

bool NodeId::is_null() const {
    return namespace_index == 0 && numeric_or_zero() == 0;
}

uint32_t NodeId::numeric_or_zero() const {
    const auto* numeric = std::get_if<uint32_t>(&identifier);
    if (namespace_index != 0 || numeric == nullptr) {
        return 0;
    }
    return *numeric;
}

std::string NodeId::to_string() const {
    std::string text = namespace_index != 0 ? "ns=" + std::to_string(namespace_index) + ";" : "";
    std::visit(
        [&](const auto& id) {
            using T = std::decay_t<decltype(id)>;
            if constexpr (std::is_same_v<T, uint32_t>) {
                text += "i=" + std::to_string(id);
            } else if constexpr (std::is_same_v<T, std::string>) {
                text += "s=" + id;
            } else if constexpr (std::is_same_v<T, Guid>) {
                text += "g=" + id.to_string();
            } else {
                text += "b=" + base64_encode(id.data);
            }
        },
        identifier);
    return text;
}

NodeId NodeId::parse(std::string_view text) {
    NodeId id;
    if (text.starts_with("ns=")) {
        auto separator = text.find(';');
        if (separator == std::string_view::npos) {
            throw std::invalid_argument("invalid NodeId: \"" + std::string(text) + "\"");
        }
        id.namespace_index = parse_number<uint16_t>(text.substr(3, separator - 3), "namespace");
        text.remove_prefix(separator + 1);
    }
    if (text.size() < 2 || text[1] != '=') {
        throw std::invalid_argument("invalid NodeId: \"" + std::string(text) + "\"");
    }
    auto body = text.substr(2);
    switch (text[0]) {
        case 'i':
            id.identifier = parse_number<uint32_t>(body, "numeric NodeId");
            break;
        case 's':
            id.identifier = std::string(body);
            break;
        case 'g':
            id.identifier = Guid::parse(body);
            break;
        case 'b':
            id.identifier = ByteString(base64_decode(body));
            break;
        default:
            throw std::invalid_argument("invalid NodeId: \"" + std::string(text) + "\"");
    }
    return id;
}

Variant::Variant(const DataValue& data_value) : value(Boxed<DataValue>(data_value)) {}
Variant::Variant() = default;
Variant::Variant(const char* text) : value(std::string(text)) {}
Variant::Variant(const Variant&) = default;
Variant::Variant(Variant&&) noexcept = default;
Variant& Variant::operator=(const Variant&) = default;
Variant& Variant::operator=(Variant&&) noexcept = default;
Variant::~Variant() = default;
bool Variant::operator==(const Variant& other) const {
    return value == other.value && array_dimensions == other.array_dimensions;
}

std::optional<Variant> convert_exactly(const Variant& value, BuiltinType target) {
    if (value.is_array()) {
        return value.type() == target ? std::optional<Variant>(value) : std::nullopt;
    }
    if (value.type() == target) {
        return value;
    }
    auto widened = widen(value);
    switch (target) {
        case BuiltinType::SByte:
            return narrow<int8_t>(widened);
        case BuiltinType::Byte:
            return narrow<uint8_t>(widened);
        case BuiltinType::Int16:
            return narrow<int16_t>(widened);
        case BuiltinType::UInt16:
            return narrow<uint16_t>(widened);
        case BuiltinType::Int32:
            return narrow<int32_t>(widened);
        case BuiltinType::UInt32:
            return narrow<uint32_t>(widened);
        case BuiltinType::Int64:
            return narrow<int64_t>(widened);
        case BuiltinType::UInt64:
            return narrow<uint64_t>(widened);
        case BuiltinType::Float:
            return narrow<float>(widened);
        case BuiltinType::Double:
            return narrow<double>(widened);
        default:
            return std::nullopt;
    }
}

std::optional<double> numeric_value(const Variant& value) {
    if (const auto* flag = value.get_if<bool>()) {
        return *flag ? 1.0 : 0.0;
    }
    return std::visit(
        [](const auto& v) -> std::optional<double> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return std::nullopt;
            } else {
                return static_cast<double>(v);
            }
        },
        widen(value));
}

}  // namespace opcua

std::size_t std::hash<opcua::NodeId>::operator()(const opcua::NodeId& id) const noexcept {
    std::size_t seed = id.namespace_index;
    auto mix = [&seed](std::size_t h) {
        seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, uint32_t>) {
                mix(std::hash<uint32_t>{}(value));
            } else if constexpr (std::is_same_v<T, std::string>) {
                mix(std::hash<std::string>{}(value));
            } else if constexpr (std::is_same_v<T, opcua::Guid>) {
                mix(std::hash<uint32_t>{}(value.data1));
                mix(std::hash<uint32_t>{}(uint32_t(value.data2) << 16 | value.data3));
            } else {
                mix(std::hash<std::string_view>{}(std::string_view(
                    reinterpret_cast<const char*>(value.data.data()), value.data.size())));
            }
        },
        id.identifier);
    return seed;
}
