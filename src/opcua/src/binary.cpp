/*
 * Reads and writes OPC UA binary built-in types (strings, node ids, data values, variants,
 * diagnostic infos) through Encoder and Decoder. Encoding appends to the Encoder, and short
 * fixed-size fields are first gathered in a Staged stack buffer so they go out in one write.
 * Decoding reads from the Decoder, checks each length against the decoder's limits and the bytes
 * still left, charges strings against a size budget, and bounds recursion with DepthGuard.
 * Decoders overwrite the target value in place and reset every field the message leaves out. Any
 * malformed input throws DecodeError.
 */
#include "opcua/binary.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <utility>

namespace opcua {
namespace {

// Every malformed-input path ends here with BadDecodingError, while limit breaches throw
// BadEncodingLimitsExceeded directly, so a caller can tell a broken message from one that is only
// too large.
[[noreturn]] void fail(const char* what) {
    throw DecodeError(status::BadDecodingError, what);
}

// Small fields assembled on the stack and appended with one write: a message holds thousands of
// them, and appending to the vector costs more than copying a field.
template <std::size_t Capacity>
class Staged {
  public:
    // Copies the value's bytes as they lie in memory, with no conversion of their own.
    template <class T>
    requires std::is_arithmetic_v<T>
    void put(T value) { put_bytes(&value, sizeof value); }
    void put_bytes(const void* data, std::size_t size) {
        // The check runs only in debug builds. Callers size Capacity so that their fixed fields
        // always fit; only put_counted checks the space left at run time.
        assert(used_ + size <= Capacity);
        std::memcpy(bytes_.data() + used_, data, size);
        used_ += size;
    }
    // A length-prefixed string or byte string, if it fits in what is left.
    bool put_counted(const void* data, std::size_t size) {
        // A zero-length string and a null string go out the same way, so the decoder returns both
        // as empty.
        if (size == 0) {
            put<int32_t>(-1);  // empty travels as null; see types.hpp
            return true;
        }
        // In encode_counted, for example, Capacity is 68 and used_ is 0: a 64-byte string fits (4
        // + 64 = 68) but a 65-byte one does not. Nothing is written then, so the caller can write
        // it another way.
        if (used_ + 4 + size > Capacity)
            return false;
        put(static_cast<int32_t>(size));
        put_bytes(data, size);
        return true;
    }
    // Clears used_ so the buffer can be reused. A caller must flush before writing anything else
    // to the Encoder, or the bytes come out of order.
    void flush(Encoder& e) {
        e.write(bytes_.data(), used_);
        used_ = 0;
    }

  private:
    std::array<uint8_t, Capacity> bytes_;
    std::size_t used_ = 0;
};

// Node ids and browse names are mostly short: these fit with their header in one write.
constexpr std::size_t staged_text = 64;

// These values fill the low bits of the NodeId encoding byte. The two flags below are the high
// bits and appear only in ExpandedNodeIds.
enum NodeIdEncoding : uint8_t {
    two_byte = 0,
    four_byte = 1,
    numeric = 2,
    string = 3,
    guid = 4,
    byte_string = 5,
};
constexpr uint8_t node_id_has_namespace_uri = 0x80;
constexpr uint8_t node_id_has_server_index = 0x40;

// Writes a NodeId with its encoding byte; `flags` are the ExpandedNodeId bits.
void encode_node_id(Encoder& e, const NodeId& value, uint8_t flags) {
    std::visit(
        [&](const auto& id) {
            using T = std::decay_t<decltype(id)>;
            Staged<3 + 4 + staged_text> staged;
            if constexpr (std::is_same_v<T, uint32_t>) {
                // Picks the shortest form that holds the id. Namespace 0 with id 85 takes 2 bytes.
                // Namespace 2 with id 1000 takes 4 bytes (1 + 1 + 2). Namespace 300, or any id
                // above 0xFFFF, takes 7 bytes (1 + 2 + 4).
                if (value.namespace_index == 0 && id <= 0xFF) {
                    staged.put<uint8_t>(two_byte | flags);
                    staged.put<uint8_t>(uint8_t(id));
                } else if (value.namespace_index <= 0xFF && id <= 0xFFFF) {
                    staged.put<uint8_t>(four_byte | flags);
                    staged.put<uint8_t>(uint8_t(value.namespace_index));
                    staged.put<uint16_t>(uint16_t(id));
                } else {
                    staged.put<uint8_t>(numeric | flags);
                    staged.put(value.namespace_index);
                    staged.put(id);
                }
                staged.flush(e);
            } else {
                // Any alternative that is neither numeric nor a string is taken to be a Guid or a
                // ByteString.
                constexpr uint8_t kind = std::is_same_v<T, std::string> ? string
                                         : std::is_same_v<T, Guid>      ? guid
                                                                        : byte_string;
                staged.put<uint8_t>(kind | flags);
                staged.put(value.namespace_index);
                // whole stays false for Guids, ByteStrings and strings too long to stage. In those
                // cases the header is flushed first and the generic encode then appends the
                // identifier after it.
                bool whole = false;
                if constexpr (std::is_same_v<T, std::string>)
                    whole = staged.put_counted(id.data(), id.size());
                staged.flush(e);
                if (!whole)
                    encode(e, id);
            }
        },
        value.identifier);
}

// The alternative T of `storage`, made current (value-initialised) unless it already is, so that
// decoding overwrites it in place instead of building a temporary and moving it in.
template <class T, class Variant>
T& alternative(Variant& storage) {
    // Reusing the current alternative keeps, for example, a string's buffer across repeated
    // decodes into the same value.
    if (auto* current = std::get_if<T>(&storage))
        return *current;
    return storage.template emplace<T>();
}

// Reads a NodeId after its encoding byte has been read; returns nothing, fills `value`.
void decode_node_id_body(Decoder& d, uint8_t kind, NodeId& value) {
    // Only the string form decodes in place; Guid and ByteString are built in locals and assigned.
    // decode(ExpandedNodeId) strips the flag bits before calling this, and any other kind above 5
    // fails.
    switch (kind) {
        case two_byte:
            value.namespace_index = 0;
            value.identifier = uint32_t(d.read_number<uint8_t>());
            break;
        case four_byte:
            value.namespace_index = d.read_number<uint8_t>();
            value.identifier = uint32_t(d.read_number<uint16_t>());
            break;
        case numeric:
            value.namespace_index = d.read_number<uint16_t>();
            value.identifier = d.read_number<uint32_t>();
            break;
        case string:
            value.namespace_index = d.read_number<uint16_t>();
            decode(d, alternative<std::string>(value.identifier));
            break;
        case guid: {
            value.namespace_index = d.read_number<uint16_t>();
            Guid g;
            decode(d, g);
            value.identifier = g;
            break;
        }
        case byte_string: {
            value.namespace_index = d.read_number<uint16_t>();
            ByteString bytes;
            decode(d, bytes);
            value.identifier = std::move(bytes);
            break;
        }
        default:
            fail("unknown NodeId encoding");
    }
}

// Strings up to 64 bytes go out with their length in one write; longer ones are written as the
// length and then the data.
void encode_counted(Encoder& e, const void* data, std::size_t size) {
    Staged<4 + staged_text> staged;
    if (staged.put_counted(data, size)) {
        staged.flush(e);
        return;
    }
    e.write_number(static_cast<int32_t>(size));
    e.write(data, size);
}

// A min_element_size of 1 makes read_length reject a length larger than the bytes still left. The
// returned span points into the message, so callers copy it out at once.
std::span<const uint8_t> decode_counted(Decoder& d) {
    auto length = d.read_length(d.limits().max_string_length, 1);
    d.charge(length);
    return d.take(length);
}

constexpr uint8_t variant_array_bit = 0x80;
constexpr uint8_t variant_dimensions_bit = 0x40;
constexpr uint8_t variant_type_mask = 0x3F;

template <std::size_t Index>
void decode_alternative(Decoder& d, VariantStorage& storage) {
    using T = std::variant_alternative_t<Index, VariantStorage>;
    // These two alternatives are decoded into a fresh box and only then emplaced. A throw part way
    // through therefore leaves the old content of storage as it was.
    if constexpr (Index == 23 || Index == 24) {
        // The boxed recursive scalars: decoded apart, so that a failure leaves `storage` whole.
        T value{};
        decode(d, *value);
        storage.template emplace<Index>(std::move(value));
    } else {
        decode(d, alternative<T>(storage));
    }
}

using AlternativeDecoder = void (*)(Decoder&, VariantStorage&);

template <std::size_t... Index>
constexpr std::array<AlternativeDecoder, sizeof...(Index)> make_alternative_decoders(
    std::index_sequence<Index...>) {
    // Index + 1 skips alternative 0, the empty Variant, which decode(Variant) handles before it
    // uses the table.
    return {&decode_alternative<Index + 1>...};
}

// Decoders for alternatives 1..50, indexed by alternative - 1.
constexpr auto alternative_decoders =
    make_alternative_decoders(std::make_index_sequence<2 * variant_array_offset>{});

template <class T>
std::size_t array_size(const T& value) {
    // A std::string has size() but stands for one element, so it counts as 1 here.
    if constexpr (requires { value.size(); } && !std::is_same_v<T, std::string>) {
        return value.size();
    } else {
        return 1;
    }
}

}  // namespace

// Grows to at least double the capacity, or to exactly what is needed if that is more, so many
// small writes reallocate only a logarithmic number of times.
void Encoder::grow(std::size_t size) {
    out_.reserve(std::max(out_.capacity() * 2, out_.size() + size));
}

void Decoder::fail_truncated() {
    fail("message truncated");
}

// A length of -1 is null and reads as 0, and anything below -1 is malformed. Suppose limit is
// 1000: a length of 5000 throws BadEncodingLimitsExceeded. A length of 10 with 4-byte elements and
// 30 bytes left fails as well, since 40 > 30. The product is taken in 64 bits so it cannot wrap.
uint32_t Decoder::read_length(uint32_t limit, std::size_t min_element_size) {
    auto length = read_number<int32_t>();
    if (length == -1) {
        return 0;
    }
    if (length < -1) {
        fail("negative length");
    }
    if (uint32_t(length) > limit) {
        throw DecodeError(status::BadEncodingLimitsExceeded, "length exceeds the decoder limit");
    }
    if (uint64_t(length) * min_element_size > remaining()) {
        fail("length exceeds the remaining message");
    }
    return uint32_t(length);
}

// The flag is set before the throw, so the Decoder still records after the exception that its
// budget ran out.
void Decoder::fail_over_budget() {
    budget_exhausted_ = true;
    throw DecodeError(status::BadEncodingLimitsExceeded, "decoded size exceeds the budget");
}

void Decoder::fail_too_deep() {
    throw DecodeError(status::BadEncodingLimitsExceeded, "nesting too deep");
}

void encode(Encoder& e, const std::string& value) {
    encode_counted(e, value.data(), value.size());
}
void decode(Decoder& d, std::string& value) {
    auto bytes = decode_counted(d);
    value.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void encode(Encoder& e, const DateTime& value) {
    e.write_number(value.ticks);
}
void decode(Decoder& d, DateTime& value) {
    value.ticks = d.read_number<int64_t>();
}

// The three numeric fields go through write_number; the eight data4 bytes are copied as they are.
void encode(Encoder& e, const Guid& value) {
    e.write_number(value.data1);
    e.write_number(value.data2);
    e.write_number(value.data3);
    e.write(value.data4.data(), value.data4.size());
}
void decode(Decoder& d, Guid& value) {
    value.data1 = d.read_number<uint32_t>();
    value.data2 = d.read_number<uint16_t>();
    value.data3 = d.read_number<uint16_t>();
    d.read(value.data4.data(), value.data4.size());
}

void encode(Encoder& e, const ByteString& value) {
    encode_counted(e, value.data.data(), value.data.size());
}
void decode(Decoder& d, ByteString& value) {
    auto bytes = decode_counted(d);
    value.data.assign(bytes.begin(), bytes.end());
}

void encode(Encoder& e, const XmlElement& value) {
    encode(e, value.text);
}
void decode(Decoder& d, XmlElement& value) {
    decode(d, value.text);
}

void encode(Encoder& e, const NodeId& value) {
    encode_node_id(e, value, 0);
}
// A plain NodeId may not carry the namespace-URI or server-index bits; only decode(ExpandedNodeId)
// accepts them.
void decode(Decoder& d, NodeId& value) {
    auto kind = d.read_number<uint8_t>();
    if (kind & (node_id_has_namespace_uri | node_id_has_server_index)) {
        fail("NodeId with ExpandedNodeId flags");
    }
    decode_node_id_body(d, kind, value);
}

// Each flag is set only when its field is present, and the fields follow the NodeId in this order:
// URI, then server index. decode reads them in the same order.
void encode(Encoder& e, const ExpandedNodeId& value) {
    uint8_t flags = (value.namespace_uri.empty() ? 0 : node_id_has_namespace_uri) |
                    (value.server_index == 0 ? 0 : node_id_has_server_index);
    encode_node_id(e, value.node_id, flags);
    if (!value.namespace_uri.empty())
        encode(e, value.namespace_uri);
    if (value.server_index != 0)
        e.write_number(value.server_index);
}
void decode(Decoder& d, ExpandedNodeId& value) {
    auto kind = d.read_number<uint8_t>();
    decode_node_id_body(d, kind & ~(node_id_has_namespace_uri | node_id_has_server_index),
                        value.node_id);
    // The fields are reset before the optional parts are read, so a field absent from this message
    // does not keep a value from an earlier decode.
    value.namespace_uri.clear();
    value.server_index = 0;
    if (kind & node_id_has_namespace_uri)
        decode(d, value.namespace_uri);
    if (kind & node_id_has_server_index)
        value.server_index = d.read_number<uint32_t>();
}

void encode(Encoder& e, const StatusCode& value) {
    e.write_number(value.code);
}
void decode(Decoder& d, StatusCode& value) {
    value.code = d.read_number<uint32_t>();
}

void encode(Encoder& e, const QualifiedName& value) {
    e.write_number(value.namespace_index);
    encode(e, value.name);
}
void decode(Decoder& d, QualifiedName& value) {
    value.namespace_index = d.read_number<uint16_t>();
    decode(d, value.name);
}

// Encoding masks: which optional fields follow.
constexpr uint8_t localized_text_has_locale = 0x01;
constexpr uint8_t localized_text_has_text = 0x02;

// Empty fields are left out, and decode returns absent fields as empty strings, so empty and
// absent mean the same thing.
void encode(Encoder& e, const LocalizedText& value) {
    uint8_t mask = (value.locale.empty() ? 0 : localized_text_has_locale) |
                   (value.text.empty() ? 0 : localized_text_has_text);
    e.write_number(mask);
    if (mask & localized_text_has_locale)
        encode(e, value.locale);
    if (mask & localized_text_has_text)
        encode(e, value.text);
}
void decode(Decoder& d, LocalizedText& value) {
    auto mask = d.read_number<uint8_t>();
    value.locale.clear();
    value.text.clear();
    if (mask & localized_text_has_locale)
        decode(d, value.locale);
    if (mask & localized_text_has_text)
        decode(d, value.text);
}

void encode(Encoder& e, const ExtensionObject& value) {
    encode(e, value.type_id);
    e.write_number(static_cast<uint8_t>(value.encoding));
    if (value.encoding != ExtensionObjectEncoding::None) {
        // A present body is written even when empty: its length 0 distinguishes it from none.
        e.write_number(static_cast<int32_t>(value.body.data.size()));
        e.write(value.body.data.data(), value.body.data.size());
    }
}
void decode(Decoder& d, ExtensionObject& value) {
    decode(d, value.type_id);
    auto encoding = d.read_number<uint8_t>();
    // Only encodings 0 to 2 are accepted. A None body is cleared and not read, so the previous
    // body does not survive.
    if (encoding > 2) {
        fail("unknown ExtensionObject encoding");
    }
    value.encoding = static_cast<ExtensionObjectEncoding>(encoding);
    value.body.data.clear();
    if (value.encoding != ExtensionObjectEncoding::None) {
        decode(d, value.body);
    }
}

constexpr uint8_t data_value_has_value = 0x01;
constexpr uint8_t data_value_has_status = 0x02;
constexpr uint8_t data_value_has_source_timestamp = 0x04;
constexpr uint8_t data_value_has_server_timestamp = 0x08;
constexpr uint8_t data_value_has_source_picoseconds = 0x10;
constexpr uint8_t data_value_has_server_picoseconds = 0x20;

void encode(Encoder& e, const DataValue& value) {
    // A field that equals zero or is empty counts as absent and is left out. A DataValue with only
    // a Double therefore encodes as mask 0x01 followed by the Variant.
    uint8_t mask = (value.value.is_empty() ? 0 : data_value_has_value) |
                   (value.status.code == 0 ? 0 : data_value_has_status) |
                   (value.source_timestamp.ticks == 0 ? 0 : data_value_has_source_timestamp) |
                   (value.server_timestamp.ticks == 0 ? 0 : data_value_has_server_timestamp) |
                   (value.source_picoseconds == 0 ? 0 : data_value_has_source_picoseconds) |
                   (value.server_picoseconds == 0 ? 0 : data_value_has_server_picoseconds);
    e.write_number(mask);
    if (mask & data_value_has_value)
        encode(e, value.value);
    // The capacity fits all five optional fields at once: 4 + 8 + 2 + 8 + 2 = 24 bytes. They are
    // staged in the order decode reads them: status, source timestamp and picoseconds, then server
    // timestamp and picoseconds.
    Staged<4 + 8 + 2 + 8 + 2> tail;
    if (mask & data_value_has_status)
        tail.put(value.status.code);
    if (mask & data_value_has_source_timestamp)
        tail.put(value.source_timestamp.ticks);
    if (mask & data_value_has_source_picoseconds)
        tail.put(value.source_picoseconds);
    if (mask & data_value_has_server_timestamp)
        tail.put(value.server_timestamp.ticks);
    if (mask & data_value_has_server_picoseconds)
        tail.put(value.server_picoseconds);
    tail.flush(e);
}
void decode(Decoder& d, DataValue& value) {
    // A Variant can hold a DataValue, which holds a Variant again. The guard bounds this recursion
    // and throws through fail_too_deep once the limit is passed.
    Decoder::DepthGuard guard(d, Decoder::Nesting::DataValue);
    auto mask = d.read_number<uint8_t>();
    // Every field is set, decoded or reset to its default, without building a whole new value.
    if (mask & data_value_has_value) {
        decode(d, value.value);
    } else {
        // An absent value is reset by hand, matching what decode(Variant) does for type 0.
        value.value.value.emplace<std::monostate>();
        value.value.array_dimensions.clear();
    }
    value.status = {};
    value.source_timestamp = {};
    value.server_timestamp = {};
    value.source_picoseconds = 0;
    value.server_picoseconds = 0;
    if (mask & data_value_has_status)
        decode(d, value.status);
    if (mask & data_value_has_source_timestamp)
        decode(d, value.source_timestamp);
    if (mask & data_value_has_source_picoseconds)
        value.source_picoseconds = d.read_number<uint16_t>();
    if (mask & data_value_has_server_timestamp)
        decode(d, value.server_timestamp);
    if (mask & data_value_has_server_picoseconds)
        value.server_picoseconds = d.read_number<uint16_t>();
}

void encode(Encoder& e, const Variant& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            auto type = static_cast<uint8_t>(value.type());
            if constexpr (std::is_same_v<T, std::monostate>) {
                e.write_number<uint8_t>(0);
            } else if constexpr (requires { *v; }) {
                e.write_number(type);
                encode(e, *v);
            } else if (value.is_array()) {
                bool has_dimensions = !value.array_dimensions.empty();
                e.write_number<uint8_t>(type | variant_array_bit |
                                        (has_dimensions ? variant_dimensions_bit : 0));
                e.write_number(static_cast<int32_t>(array_size(v)));
                if constexpr (!std::is_same_v<T, std::string> && requires { v.begin(); }) {
                    for (const auto& element : v)
                        encode(e, element);
                }
                if (has_dimensions)
                    encode(e, value.array_dimensions);
            } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, DateTime> ||
                                 std::is_same_v<T, StatusCode>) {
                // The common fixed-size scalar goes out with its type in one write.
                Staged<1 + 8> staged;
                staged.put(type);
                if constexpr (std::is_same_v<T, bool>)
                    staged.put<uint8_t>(v ? 1 : 0);
                else if constexpr (std::is_same_v<T, DateTime>)
                    staged.put(v.ticks);
                else if constexpr (std::is_same_v<T, StatusCode>)
                    staged.put(v.code);
                else
                    staged.put(v);
                staged.flush(e);
            } else {
                e.write_number(type);
                encode(e, v);
            }
        },
        value.value);
}

void decode(Decoder& d, Variant& value) {
    Decoder::DepthGuard guard(d, Decoder::Nesting::Variant);
    auto mask = d.read_number<uint8_t>();
    // The built-in type is held in the low six bits; the two high bits mark an array and its
    // dimensions.
    auto type = std::size_t(mask & variant_type_mask);
    value.array_dimensions.clear();
    // Type 0 is the empty Variant and must have no flags. Mask 0x80, for example, fails.
    if (type == 0) {
        if (mask != 0)
            fail("empty Variant with array flags");
        value.value = std::monostate{};
        return;
    }
    // Type ids above variant_array_offset fall outside the table and are rejected before any
    // lookup.
    if (type > variant_array_offset) {
        fail("unknown built-in type in Variant");
    }
    if (!(mask & variant_array_bit)) {
        if (mask & variant_dimensions_bit)
            fail("scalar Variant with array dimensions");
        alternative_decoders[type - 1](d, value.value);
        return;
    }
    // Array alternatives sit variant_array_offset places after their scalar type in the table.
    alternative_decoders[type + variant_array_offset - 1](d, value.value);
    if (mask & variant_dimensions_bit) {
        decode(d, value.array_dimensions);
        // The dimensions must describe exactly the elements that were sent.
        uint64_t product = 1;
        // For example, dimensions [2, 3] match 6 elements, while [2, 3] with 5 elements fails, and
        // so does [-1]. The overflow test after each step keeps the product within 32 bits. An
        // empty dimension list sent with the flag set also fails.
        for (auto dimension : value.array_dimensions) {
            if (dimension < 0)
                fail("negative array dimension");
            product *= uint64_t(dimension);
            if (product > uint64_t(UINT32_MAX))
                fail("array dimensions overflow");
        }
        std::size_t length = std::visit([](const auto& v) { return array_size(v); }, value.value);
        if (value.array_dimensions.empty() || product != length) {
            fail("array dimensions do not match the array length");
        }
    }
}

constexpr uint8_t diagnostic_has_symbolic_id = 0x01;
constexpr uint8_t diagnostic_has_namespace_uri = 0x02;
constexpr uint8_t diagnostic_has_localized_text = 0x04;
constexpr uint8_t diagnostic_has_locale = 0x08;
constexpr uint8_t diagnostic_has_additional_info = 0x10;
constexpr uint8_t diagnostic_has_inner_status = 0x20;
constexpr uint8_t diagnostic_has_inner = 0x40;

void encode(Encoder& e, const DiagnosticInfo& value) {
    // The mask bits follow the field order of the wire format. Note that locale is written before
    // localized_text, the same order decode reads them in.
    uint8_t mask = (value.symbolic_id ? diagnostic_has_symbolic_id : 0) |
                   (value.namespace_uri ? diagnostic_has_namespace_uri : 0) |
                   (value.localized_text ? diagnostic_has_localized_text : 0) |
                   (value.locale ? diagnostic_has_locale : 0) |
                   (value.additional_info ? diagnostic_has_additional_info : 0) |
                   (value.inner_status ? diagnostic_has_inner_status : 0) |
                   (value.inner.empty() ? 0 : diagnostic_has_inner);
    e.write_number(mask);
    if (value.symbolic_id)
        e.write_number(*value.symbolic_id);
    if (value.namespace_uri)
        e.write_number(*value.namespace_uri);
    if (value.locale)
        e.write_number(*value.locale);
    if (value.localized_text)
        e.write_number(*value.localized_text);
    if (value.additional_info)
        encode(e, *value.additional_info);
    if (value.inner_status)
        encode(e, *value.inner_status);
    if (!value.inner.empty())
        encode(e, value.inner.front());
}
void decode(Decoder& d, DiagnosticInfo& value) {
    Decoder::DepthGuard guard(d, Decoder::Nesting::DiagnosticInfo);
    auto mask = d.read_number<uint8_t>();
    // The whole value is reset first, so optional fields absent from the message end up empty.
    value = DiagnosticInfo{};
    if (mask & diagnostic_has_symbolic_id)
        value.symbolic_id = d.read_number<int32_t>();
    if (mask & diagnostic_has_namespace_uri)
        value.namespace_uri = d.read_number<int32_t>();
    if (mask & diagnostic_has_locale)
        value.locale = d.read_number<int32_t>();
    if (mask & diagnostic_has_localized_text)
        value.localized_text = d.read_number<int32_t>();
    if (mask & diagnostic_has_additional_info)
        decode(d, value.additional_info.emplace());
    if (mask & diagnostic_has_inner_status)
        decode(d, value.inner_status.emplace());
    // The nested inner DiagnosticInfo recurses through this function, and the DepthGuard above
    // limits how deep that goes.
    if (mask & diagnostic_has_inner)
        decode(d, value.inner.emplace_back());
}

// Decodes the leading type NodeId of a message and reduces it to a number through numeric_or_zero.
uint32_t decode_message_type(Decoder& d) {
    NodeId type;
    decode(d, type);
    return type.numeric_or_zero();
}

}  // namespace opcua
