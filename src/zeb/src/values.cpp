#include "values.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <type_traits>

namespace zeb {
namespace {

std::string hex(const std::vector<uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "0x";
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string date_text(const opcua::DateTime& t) {
    const int64_t ns = t.to_unix_nanoseconds();
    const int64_t seconds = ns >= 0 ? ns / 1'000'000'000 : (ns - 999'999'999) / 1'000'000'000;
    const auto micros = (ns - seconds * 1'000'000'000) / 1000;
    const std::time_t tt = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%06lld+00:00",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(micros));
    return buffer;
}

std::string text_of(const opcua::Variant& value);

struct TextVisitor {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    template <class T>
    requires std::is_integral_v<T> std::string operator()(T n) const { return std::to_string(n); }
    std::string operator()(float x) const { return real_text(static_cast<double>(x)); }
    std::string operator()(double x) const { return real_text(x); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const opcua::DateTime& t) const { return date_text(t); }
    std::string operator()(const opcua::Guid& g) const { return g.to_string(); }
    std::string operator()(const opcua::ByteString& b) const { return hex(b.data); }
    std::string operator()(const opcua::XmlElement& x) const { return x.text; }
    std::string operator()(const opcua::NodeId& id) const { return id.to_string(); }
    std::string operator()(const opcua::ExpandedNodeId& id) const {
        return id.namespace_uri.empty() ? id.node_id.to_string()
                                        : "nsu=" + id.namespace_uri + ";" + id.node_id.to_string();
    }
    std::string operator()(const opcua::StatusCode& s) const { return opcua::status_name(s); }
    std::string operator()(const opcua::QualifiedName& q) const {
        return q.namespace_index == 0 ? q.name : std::to_string(q.namespace_index) + ":" + q.name;
    }
    std::string operator()(const opcua::LocalizedText& l) const { return l.text; }
    std::string operator()(const opcua::ExtensionObject& e) const {
        return "ExtensionObject(" + e.type_id.to_string() + ")";
    }
    std::string operator()(const opcua::Boxed<opcua::DataValue>& d) const {
        return text_of(d->value);
    }
    std::string operator()(const opcua::Boxed<opcua::Variant>& v) const { return text_of(*v); }
    std::string operator()(const opcua::DiagnosticInfo&) const { return "DiagnosticInfo"; }
    std::string operator()(const std::vector<bool>& items) const {
        std::string out = "[";
        for (std::size_t i = 0; i < items.size(); ++i)
            out += (i ? ", " : "") + (*this)(bool(items[i]));
        return out + "]";
    }
    template <class T>
    std::string operator()(const std::vector<T>& items) const {
        std::string out = "[";
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i)
                out += ", ";
            if constexpr (std::is_same_v<T, opcua::DataValue>)
                out += text_of(items[i].value);
            else
                out += (*this)(items[i]);
        }
        return out + "]";
    }
};

std::string text_of(const opcua::Variant& value) {
    return std::visit(TextVisitor{}, value.value);
}

template <class T>
Converted whole(double x, opcua::StatusCode& status) {
    if (!std::isfinite(x) || x != std::trunc(x))
        return {std::nullopt, opcua::status::BadTypeMismatch};
    // Both limits are exact as doubles except the top of the 64-bit types, which rounds up: compare
    // against it with < so that 2^63 and 2^64 themselves are refused.
    const double low = static_cast<double>(std::numeric_limits<T>::min());
    const double high = static_cast<double>(std::numeric_limits<T>::max());
    const bool fits = sizeof(T) == 8 ? (x >= low && x < high) : (x >= low && x <= high);
    if (!fits)
        return {std::nullopt, opcua::status::BadOutOfRange};
    status = opcua::status::Good;
    return {opcua::Variant(static_cast<T>(x)), status};
}

}  // namespace

std::string real_text(double x) {
    if (std::isnan(x))
        return "nan";
    if (std::isinf(x))
        return x < 0 ? "-inf" : "inf";
    std::array<char, 64> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), x,
                                   std::chars_format::scientific);
    std::string_view scientific(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    const auto e_pos = scientific.find('e');
    const int exponent = std::atoi(std::string(scientific.substr(e_pos + 1)).c_str());
    std::string_view mantissa = scientific.substr(0, e_pos);
    const bool negative = mantissa.front() == '-';
    if (negative)
        mantissa.remove_prefix(1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.')
            digits.push_back(c);

    std::string out = negative ? "-" : "";
    if (exponent < -4 || exponent > 15) {
        out += digits.substr(0, 1);
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        const int magnitude = std::abs(exponent);
        out += exponent < 0 ? "e-" : "e+";
        if (magnitude < 10)
            out += "0";
        out += std::to_string(magnitude);
        return out;
    }
    if (exponent < 0)
        return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integer_digits)
        return out + digits + std::string(integer_digits - digits.size(), '0') + ".0";
    return out + digits.substr(0, integer_digits) + "." + digits.substr(integer_digits);
}

ZEB_VARIANT to_zeb_variant(const opcua::Variant& value) {
    if (value.is_empty())
        return std::monostate{};
    if (!value.is_array()) {
        if (auto b = value.get_if<bool>())
            return *b;
        if (auto x = value.get_if<double>())
            return *x;
        if (auto x = value.get_if<float>())
            return static_cast<double>(*x);
        if (auto n = value.get_if<uint64_t>()) {
            if (*n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return static_cast<double>(*n);
            return static_cast<int64_t>(*n);
        }
        if (auto n = value.get_if<int64_t>())
            return *n;
        if (auto n = value.get_if<int32_t>())
            return int64_t{*n};
        if (auto n = value.get_if<uint32_t>())
            return int64_t{*n};
        if (auto n = value.get_if<int16_t>())
            return int64_t{*n};
        if (auto n = value.get_if<uint16_t>())
            return int64_t{*n};
        if (auto n = value.get_if<int8_t>())
            return int64_t{*n};
        if (auto n = value.get_if<uint8_t>())
            return int64_t{*n};
    }
    return text_of(value);
}

std::optional<ZEB_TIME> to_zeb_time(const opcua::DateTime& time) {
    if (time.ticks == 0)
        return std::nullopt;
    // Counted from the Unix epoch in ticks, so that no far-off stamp overflows on the way.
    static const std::int64_t unix_epoch = opcua::DateTime::from_unix_nanoseconds(0).ticks;
    return ZEB_TIME(ZEB_TIME::duration(time.ticks - unix_epoch));
}

Converted convert_real(double x, opcua::BuiltinType type) {
    using opcua::BuiltinType;
    opcua::StatusCode status;
    switch (type) {
        case BuiltinType::Double:
            return {opcua::Variant(x), opcua::status::Good};
        case BuiltinType::Float: {
            const auto f = static_cast<float>(x);
            if (std::isfinite(x) && !std::isfinite(f))
                return {std::nullopt, opcua::status::BadOutOfRange};
            return {opcua::Variant(f), opcua::status::Good};
        }
        case BuiltinType::Boolean:
            if (x == 0 || x == 1)
                return {opcua::Variant(x == 1), opcua::status::Good};
            return {std::nullopt, opcua::status::BadTypeMismatch};
        case BuiltinType::SByte:
            return whole<int8_t>(x, status);
        case BuiltinType::Byte:
            return whole<uint8_t>(x, status);
        case BuiltinType::Int16:
            return whole<int16_t>(x, status);
        case BuiltinType::UInt16:
            return whole<uint16_t>(x, status);
        case BuiltinType::Int32:
            return whole<int32_t>(x, status);
        case BuiltinType::UInt32:
            return whole<uint32_t>(x, status);
        case BuiltinType::Int64:
            return whole<int64_t>(x, status);
        case BuiltinType::UInt64:
            return whole<uint64_t>(x, status);
        case BuiltinType::String:
            return {opcua::Variant(real_text(x)), opcua::status::Good};
        default:
            return {std::nullopt, opcua::status::BadTypeMismatch};
    }
}

std::optional<ZEB_DATATYPE> well_known_data_type(const opcua::NodeId& data_type) {
    if (data_type.namespace_index != 0)
        return std::nullopt;
    const auto* numeric = std::get_if<uint32_t>(&data_type.identifier);
    if (numeric == nullptr)
        return std::nullopt;
    const uint32_t id = *numeric;
    if (id >= 1 && id <= 25)
        return static_cast<ZEB_DATATYPE>(id);
    switch (id) {
        case 29:   // Enumeration: enumerations travel as Int32
        case 852:  // ServerState
        case 257:  // NodeClass
        case 302:  // MessageSecurityMode
            return ZEB_DATATYPE::ZEB_DATATYPE_INT32;
        case 290:  // Duration
            return ZEB_DATATYPE::ZEB_DATATYPE_DOUBLE;
        case 294:  // UtcTime
        case 293:  // Date
            return ZEB_DATATYPE::ZEB_DATATYPE_DATETIME;
        case 295:    // LocaleId
        case 291:    // NumericRange
        case 292:    // Time
        case 12877:  // NormalizedString
        case 12878:  // DecimalString
        case 12879:  // DurationString
        case 12880:  // TimeString
        case 12881:  // DateString
            return ZEB_DATATYPE::ZEB_DATATYPE_STRING;
        case 288:    // IntegerId
        case 289:    // Counter
        case 17588:  // Index
            return ZEB_DATATYPE::ZEB_DATATYPE_UINT32;
        case 30:    // Image
        case 2000:  // ImageBMP
        case 2001:  // ImageGIF
        case 2002:  // ImageJPG
        case 2003:  // ImagePNG
        case 311:   // ApplicationInstanceCertificate
        case 521:   // ContinuationPoint
            return ZEB_DATATYPE::ZEB_DATATYPE_BYTESTRING;
        case 26:  // Number, Integer, UInteger: abstract, any of several types
        case 27:
        case 28:
            return ZEB_DATATYPE::ZEB_DATATYPE_OTHER;
        default:
            return std::nullopt;
    }
}

}  // namespace zeb
