// Text and real forms of polled values and of the values the window asks to write.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "uagateway/opc_zeb_worker.hpp"

namespace uagateway {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A decimal real with blanks around it, an optional sign, an optional exponent, or inf/nan.
std::optional<double> parse_real(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return std::nullopt;
    double x = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        // from_chars refuses magnitudes beyond the range of a double; they read as infinity or 0.
        if (ec != std::errc::result_out_of_range || end != text.data() + text.size())
            return std::nullopt;
        x = std::strtod(std::string(text).c_str(), nullptr);
    }
    return negative ? -x : x;
}

}  // namespace

QString value_text(const zeb::ZEB_VALUE& element) {
    struct Visitor {
        std::uint32_t status;
        std::string operator()(std::monostate) const { return zeb::status_name(status); }
        std::string operator()(double x) const { return zeb::real_text(x); }
        std::string operator()(std::int64_t n) const { return std::to_string(n); }
        std::string operator()(bool b) const { return b ? "True" : "False"; }
        std::string operator()(const std::string& s) const { return s; }
    };
    return QString::fromStdString(std::visit(Visitor{element.status}, element.value));
}

std::optional<double> to_real(const zeb::ZEB_VARIANT& value) {
    struct Visitor {
        std::optional<double> operator()(std::monostate) const { return std::nullopt; }
        std::optional<double> operator()(double x) const { return x; }
        std::optional<double> operator()(std::int64_t n) const { return static_cast<double>(n); }
        std::optional<double> operator()(bool b) const { return b ? 1.0 : 0.0; }
        std::optional<double> operator()(const std::string& s) const { return parse_real(s); }
    };
    return std::visit(Visitor{}, value);
}

std::optional<double> to_real(const QVariant& value) {
    switch (static_cast<QMetaType::Type>(value.userType())) {
        case QMetaType::Double:
        case QMetaType::Float:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Bool:
            return value.toDouble();
        case QMetaType::QString:
        case QMetaType::QByteArray:
            return parse_real(value.toString().toStdString());
        default:
            return std::nullopt;
    }
}

std::optional<double> to_writable_real(const QVariant& value) {
    const auto real = to_real(value);
    if (!real || !std::isfinite(*real))
        return std::nullopt;
    return real;
}

QString conversion_failure_line(const QVariant& value) {
    return QStringLiteral("写入失败，无法转换为浮点数: ") + value.toString();
}

}  // namespace uagateway
