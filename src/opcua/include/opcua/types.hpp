#pragma once
// The built-in data types of the binary protocol, as plain value types.
//
// Strings: an empty std::string and a null string are the same value; both travel as length -1,
// because peers test "has a continuation point" or "has a locale" by nullness.
// Arrays: an empty vector travels as length 0.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "opcua/status.hpp"

namespace opcua {

enum class BuiltinType : uint8_t {
    Null = 0,
    Boolean = 1,
    SByte = 2,
    Byte = 3,
    Int16 = 4,
    UInt16 = 5,
    Int32 = 6,
    UInt32 = 7,
    Int64 = 8,
    UInt64 = 9,
    Float = 10,
    Double = 11,
    String = 12,
    DateTime = 13,
    Guid = 14,
    ByteString = 15,
    XmlElement = 16,
    NodeId = 17,
    ExpandedNodeId = 18,
    StatusCode = 19,
    QualifiedName = 20,
    LocalizedText = 21,
    ExtensionObject = 22,
    DataValue = 23,
    Variant = 24,
    DiagnosticInfo = 25,
};

std::string_view builtin_type_name(BuiltinType type);

// 100-nanosecond intervals since 1601-01-01 00:00 UTC.
struct DateTime {
    int64_t ticks = 0;

    static DateTime now();
    static DateTime from_unix_nanoseconds(int64_t nanoseconds);
    int64_t to_unix_nanoseconds() const;
    auto operator<=>(const DateTime&) const = default;
};

struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    std::array<uint8_t, 8> data4{};

    // "72962B91-FA75-4AE6-8D28-B404DC7DAF63"; parse throws std::invalid_argument.
    std::string to_string() const;
    static Guid parse(std::string_view text);
    auto operator<=>(const Guid&) const = default;
};

struct ByteString {
    std::vector<uint8_t> data;

    ByteString() = default;
    explicit ByteString(std::vector<uint8_t> bytes) : data(std::move(bytes)) {}
    static ByteString from_text(std::string_view text);
    bool empty() const { return data.empty(); }
    auto operator<=>(const ByteString&) const = default;
};

struct XmlElement {
    std::string text;
    auto operator<=>(const XmlElement&) const = default;
};

struct NodeId {
    uint16_t namespace_index = 0;
    std::variant<uint32_t, std::string, Guid, ByteString> identifier{uint32_t{0}};

    NodeId() = default;
    explicit NodeId(uint32_t numeric) : identifier(numeric) {}
    NodeId(uint16_t ns, uint32_t numeric) : namespace_index(ns), identifier(numeric) {}
    NodeId(uint16_t ns, std::string text) : namespace_index(ns), identifier(std::move(text)) {}
    NodeId(uint16_t ns, const char* text) : namespace_index(ns), identifier(std::string(text)) {}
    NodeId(uint16_t ns, Guid guid) : namespace_index(ns), identifier(guid) {}
    NodeId(uint16_t ns, ByteString opaque) : namespace_index(ns), identifier(std::move(opaque)) {}

    bool is_null() const;
    // Namespace 0 numeric id, or 0 when the id is anything else.
    uint32_t numeric_or_zero() const;
    // The usual text form: "i=85", "ns=2;s=Plant.CV1", "ns=1;g=...", "ns=1;b=<base64>".
    std::string to_string() const;
    // Reads the text form; throws std::invalid_argument on malformed text.
    static NodeId parse(std::string_view text);
    auto operator<=>(const NodeId&) const = default;
};

struct ExpandedNodeId {
    NodeId node_id;
    std::string namespace_uri;
    uint32_t server_index = 0;

    ExpandedNodeId() = default;
    ExpandedNodeId(NodeId id) : node_id(std::move(id)) {}  // NOLINT: a local node is a valid target
    ExpandedNodeId(NodeId id, std::string uri, uint32_t server)
        : node_id(std::move(id)), namespace_uri(std::move(uri)), server_index(server) {}
    auto operator<=>(const ExpandedNodeId&) const = default;
};

struct QualifiedName {
    uint16_t namespace_index = 0;
    std::string name;
    auto operator<=>(const QualifiedName&) const = default;
};

struct LocalizedText {
    std::string locale;
    std::string text;
    auto operator<=>(const LocalizedText&) const = default;
};

enum class ExtensionObjectEncoding : uint8_t { None = 0, Binary = 1, Xml = 2 };

// A structure carried by its encoding id with an opaque body; binary.hpp wraps and unwraps the
// structures we know (to_extension_object, from_extension_object).
struct ExtensionObject {
    NodeId type_id;
    ExtensionObjectEncoding encoding = ExtensionObjectEncoding::None;
    ByteString body;

    bool empty() const { return encoding == ExtensionObjectEncoding::None && type_id.is_null(); }
    bool operator==(const ExtensionObject&) const = default;
};

struct DiagnosticInfo {
    std::optional<int32_t> symbolic_id;
    std::optional<int32_t> namespace_uri;
    std::optional<int32_t> locale;
    std::optional<int32_t> localized_text;
    std::optional<std::string> additional_info;
    std::optional<StatusCode> inner_status;
    std::vector<DiagnosticInfo> inner;  // zero or one element: the inner diagnostic info

    bool operator==(const DiagnosticInfo&) const = default;
};

struct DataValue;
struct Variant;

// Owns one heap value with value semantics; it lets Variant hold the recursive types.
template <class T>
class Boxed {
  public:
    Boxed() : value_(std::make_unique<T>()) {}
    Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT
    Boxed(const Boxed& other) : value_(std::make_unique<T>(*other.value_)) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& other) {
        value_ = std::make_unique<T>(*other.value_);
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    ~Boxed() = default;
    const T& operator*() const { return *value_; }
    T& operator*() { return *value_; }
    const T* operator->() const { return value_.get(); }
    T* operator->() { return value_.get(); }
    friend bool operator==(const Boxed& a, const Boxed& b) { return *a.value_ == *b.value_; }

  private:
    std::unique_ptr<T> value_;
};

// Alternative index = built-in type id for scalars, id + 25 for arrays, 0 for empty.
using VariantStorage = std::variant<
    std::monostate, bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t,
    float, double, std::string, DateTime, Guid, ByteString, XmlElement, NodeId, ExpandedNodeId,
    StatusCode, QualifiedName, LocalizedText, ExtensionObject, Boxed<DataValue>, Boxed<Variant>,
    DiagnosticInfo, std::vector<bool>, std::vector<int8_t>, std::vector<uint8_t>,
    std::vector<int16_t>, std::vector<uint16_t>, std::vector<int32_t>, std::vector<uint32_t>,
    std::vector<int64_t>, std::vector<uint64_t>, std::vector<float>, std::vector<double>,
    std::vector<std::string>, std::vector<DateTime>, std::vector<Guid>, std::vector<ByteString>,
    std::vector<XmlElement>, std::vector<NodeId>, std::vector<ExpandedNodeId>,
    std::vector<StatusCode>, std::vector<QualifiedName>, std::vector<LocalizedText>,
    std::vector<ExtensionObject>, std::vector<DataValue>, std::vector<Variant>,
    std::vector<DiagnosticInfo>>;

inline constexpr std::size_t variant_array_offset = 25;

template <class T, class Storage = VariantStorage>
struct variant_index_of;
template <class T, class... Alternatives>
struct variant_index_of<T, std::variant<Alternatives...>> {
    static constexpr std::size_t value = [] {
        constexpr bool matches[] = {std::is_same_v<T, Alternatives>...};
        for (std::size_t i = 0; i < sizeof...(Alternatives); ++i) {
            if (matches[i]) {
                return i;
            }
        }
        return sizeof...(Alternatives);
    }();
};

template <class T>
concept VariantAlternative = variant_index_of<T>::value < std::variant_size_v<VariantStorage>;

struct Variant {
    VariantStorage value;
    std::vector<int32_t> array_dimensions;  // empty for scalars and one-dimensional arrays

    // The special members are defined where DataValue is complete: the storage holds a
    // std::vector<DataValue>, which cannot be destroyed or compared before that.
    Variant();
    Variant(const Variant&);
    Variant(Variant&&) noexcept;
    Variant& operator=(const Variant&);
    Variant& operator=(Variant&&) noexcept;
    ~Variant();
    template <class T>
    requires VariantAlternative<std::remove_cvref_t<T>> Variant(T&& v)
        : value(std::forward<T>(v)) {}     // NOLINT: a value is its own Variant
    Variant(const char* text);             // NOLINT: a string literal is a String
    Variant(const DataValue& data_value);  // NOLINT
    template <class T>
    requires VariantAlternative<std::vector<T>> Variant(std::vector<T> array,
                                                        std::vector<int32_t> dimensions)
        : value(std::move(array)), array_dimensions(std::move(dimensions)) {}

    bool is_empty() const { return value.index() == 0; }
    bool is_array() const { return value.index() > variant_array_offset; }
    BuiltinType type() const {
        auto index = value.index();
        return static_cast<BuiltinType>(is_array() ? index - variant_array_offset : index);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
    template <class T>
    bool holds() const {
        return std::holds_alternative<T>(value);
    }
    bool operator==(const Variant&) const;
};

struct DataValue {
    // A field travels only when it differs from its default (status Good, time 0, ...).
    Variant value;
    StatusCode status;
    DateTime source_timestamp;
    DateTime server_timestamp;
    uint16_t source_picoseconds = 0;
    uint16_t server_picoseconds = 0;

    bool operator==(const DataValue&) const = default;
};

// The scalar converted to `target` when no information is lost (Int32 7 -> Double 7.0,
// Double 2.0 -> Byte 2); nullopt when the value does not fit or the types do not convert.
std::optional<Variant> convert_exactly(const Variant& value, BuiltinType target);

// Numeric and Boolean scalars as a double, nullopt for anything else.
std::optional<double> numeric_value(const Variant& value);

enum class NodeClass : int32_t {
    Unspecified = 0,
    Object = 1,
    Variable = 2,
    Method = 4,
    ObjectType = 8,
    VariableType = 16,
    ReferenceType = 32,
    DataType = 64,
    View = 128,
};

enum class AttributeId : uint32_t {
    NodeId = 1,
    NodeClass = 2,
    BrowseName = 3,
    DisplayName = 4,
    Description = 5,
    WriteMask = 6,
    UserWriteMask = 7,
    IsAbstract = 8,
    Symmetric = 9,
    InverseName = 10,
    ContainsNoLoops = 11,
    EventNotifier = 12,
    Value = 13,
    DataType = 14,
    ValueRank = 15,
    ArrayDimensions = 16,
    AccessLevel = 17,
    UserAccessLevel = 18,
    MinimumSamplingInterval = 19,
    Historizing = 20,
    Executable = 21,
    UserExecutable = 22,
};

// Bits of a variable's AccessLevel and UserAccessLevel attributes.
namespace access_level {
inline constexpr uint8_t current_read = 0x01;
inline constexpr uint8_t current_write = 0x02;
inline constexpr uint8_t history_read = 0x04;
}  // namespace access_level

}  // namespace opcua

template <>
struct std::hash<opcua::NodeId> {
    std::size_t operator()(const opcua::NodeId& id) const noexcept;
};
