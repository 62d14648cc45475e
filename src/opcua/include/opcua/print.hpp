/*
 * Appends a text form of a value to a caller's string and picks the overload by type. Numbers,
 * booleans and enums are written directly, and vectors element by element in brackets. Described
 * structures appear as their type name with name=value fields in braces, and each field goes
 * through print again. to_text wraps this to return a fresh string.
 */
#pragma once
// A readable one-line rendering of any built-in value or described structure, for logs, test
// failure messages and the fuzz reproducer output.
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "opcua/binary.hpp"
#include "opcua/types.hpp"

namespace opcua {

// These are declared ahead of the templates so that the templates' unqualified print calls find
// them. For std::string, argument-dependent lookup at instantiation would search only namespace
// std.
void print(std::string& out, const std::string& value);
void print(std::string& out, const DateTime& value);
void print(std::string& out, const Guid& value);
void print(std::string& out, const ByteString& value);
void print(std::string& out, const XmlElement& value);
void print(std::string& out, const NodeId& value);
void print(std::string& out, const ExpandedNodeId& value);
void print(std::string& out, const StatusCode& value);
void print(std::string& out, const QualifiedName& value);
void print(std::string& out, const LocalizedText& value);
void print(std::string& out, const ExtensionObject& value);
void print(std::string& out, const DataValue& value);
void print(std::string& out, const Variant& value);
void print(std::string& out, const DiagnosticInfo& value);

// std::to_string formats floating point with six decimals, so 0.5 prints as 0.500000. One-byte
// integers such as a uint8_t holding 65 print as 65, not as a character.
template <class T>
requires std::is_arithmetic_v<T> || std::is_enum_v<T>
void print(std::string& out, T value) {
    if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_enum_v<T>) {
        out += std::to_string(static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (sizeof(T) == 1) {
        out += std::to_string(static_cast<int>(value));
    } else {
        out += std::to_string(value);
    }
}

template <class T>
void print(std::string& out, const std::vector<T>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            out += ", ";
        print(out, static_cast<const T&>(values[i]));
    }
    out += ']';
}

// fields() calls this once per field. first keeps the separator off the front, so two fields give
// a=1, b=2.
struct FieldPrinter {
    std::string& out;
    bool first = true;
    template <class F>
    void operator()(std::string_view name, const F& field) {
        out += first ? "" : ", ";
        first = false;
        out += name;
        out += '=';
        print(out, field);
    }
};

template <Described T>
void print(std::string& out, const T& value) {
    out += T::type_name;
    out += '{';
    FieldPrinter printer{out};
    fields(printer, const_cast<T&>(value));  // the printer only reads
    out += '}';
}

template <class T>
std::string to_text(const T& value) {
    std::string out;
    print(out, value);
    return out;
}

}  // namespace opcua
