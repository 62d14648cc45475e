/*
 * Appends a readable text form of each built-in OPC UA value to a caller's string. The overloads
 * call one another: a Variant prints its type name and then, through std::visit, the overload for
 * whichever alternative it holds, and composite values print their parts the same way. Strings are
 * quoted, byte strings are written as lowercase hex and timestamps as raw tick counts.
 */
#include "opcua/print.hpp"

#include <cstdio>

namespace opcua {

void print(std::string& out, const std::string& value) {
    out += '"';
    out += value;
    out += '"';
}

void print(std::string& out, const DateTime& value) {
    out += std::to_string(value.ticks);
}
void print(std::string& out, const Guid& value) {
    out += value.to_string();
}

void print(std::string& out, const ByteString& value) {
    out += "0x";
    // Each byte becomes two lowercase hex digits; the 4-byte buffer holds the two digits and the
    // terminator. Bytes {0x0a, 0xff} give "0x0aff", and an empty byte string gives just "0x".
    for (auto byte : value.data) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        out += hex;
    }
}

void print(std::string& out, const XmlElement& value) {
    print(out, value.text);
}
void print(std::string& out, const NodeId& value) {
    out += value.to_string();
}

void print(std::string& out, const ExpandedNodeId& value) {
    // The server and namespace prefixes appear only when they differ from the defaults, so
    // server_index 2 with a URI gives "svr=2;nsu=<uri>;" followed by the node id.
    if (value.server_index != 0)
        out += "svr=" + std::to_string(value.server_index) + ";";
    if (!value.namespace_uri.empty())
        out += "nsu=" + value.namespace_uri + ";";
    out += value.node_id.to_string();
}

void print(std::string& out, const StatusCode& value) {
    out += status_name(value);
}

void print(std::string& out, const QualifiedName& value) {
    out += std::to_string(value.namespace_index) + ":" + value.name;
}

void print(std::string& out, const LocalizedText& value) {
    // With a locale the text reads like en:"Hello"; without one only the quoted text is written.
    if (!value.locale.empty())
        out += value.locale + ":";
    print(out, value.text);
}

void print(std::string& out, const ExtensionObject& value) {
    out += "ExtensionObject{" + value.type_id.to_string() + ", ";
    print(out, value.body);
    out += '}';
}

void print(std::string& out, const DataValue& value) {
    // Produces DataValue{<variant>, <status>, source=<ticks>, server=<ticks>}.
    out += "DataValue{";
    print(out, value.value);
    out += ", ";
    print(out, value.status);
    out += ", source=" + std::to_string(value.source_timestamp.ticks);
    out += ", server=" + std::to_string(value.server_timestamp.ticks) + "}";
}

void print(std::string& out, const Variant& value) {
    // Produces e.g. Int32(5), with "[]" after the type name for arrays; an empty variant
    // (monostate) leaves the parentheses empty.
    out += builtin_type_name(value.type());
    out += value.is_array() ? "[]" : "";
    out += '(';
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
            } else if constexpr (requires { *v; }) {
                print(out, *v);
            } else {
                print(out, v);
            }
        },
        value.value);
    out += ')';
}

void print(std::string& out, const DiagnosticInfo& value) {
    out += "DiagnosticInfo{";
    // Each optional field is written only when present and is followed by a space; of the inner
    // entries only the first is printed.
    if (value.symbolic_id)
        out += "symbolic=" + std::to_string(*value.symbolic_id) + " ";
    if (value.additional_info)
        out += "info=" + *value.additional_info + " ";
    if (value.inner_status)
        out += "inner=" + status_name(*value.inner_status) + " ";
    if (!value.inner.empty())
        print(out, value.inner.front());
    out += '}';
}

}  // namespace opcua
