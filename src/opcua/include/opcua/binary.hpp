#pragma once
// The binary encoding: one Encoder, one Decoder, one encode/decode overload per built-in type, and
// generic ones for arrays, enumerations and every structure that describes its fields with
//     template <class Visitor> void fields(Visitor& v, SomeStructure& s) { v("Name", s.name); ... }
// so that a structure's wire layout is written down exactly once.
#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "opcua/types.hpp"

namespace opcua {

static_assert(std::endian::native == std::endian::little,
              "numbers travel little-endian and are copied from host memory as they are");

struct DecodeLimits {
    uint32_t max_string_length = 16u * 1024u * 1024u;
    uint32_t max_array_length = 16u * 1024u * 1024u;
    // Decoders accept at least 100 nesting levels of Variant, DataValue, DiagnosticInfo and
    // structures; deeper input is refused before it can exhaust the stack. Each of the four
    // counts its own levels: a Variant inside a Variant is one level deeper, a Variant inside a
    // request structure is at its first level, so the envelope of a value takes none of the
    // levels the value itself may use.
    uint32_t max_depth = 100;
    // What decoding may allocate for arrays and strings, in bytes of memory. A request of a few
    // bytes per element can otherwise become hundreds of bytes per element once decoded, so a
    // server bounds the decoded size of one request, not just its size on the wire.
    std::size_t max_decoded_bytes = SIZE_MAX;
};

// Malformed or over-limit input (BadDecodingError or BadEncodingLimitsExceeded).
class DecodeError : public StatusError {
  public:
    using StatusError::StatusError;
};

class Encoder {
  public:
    explicit Encoder(std::vector<uint8_t>& out) : out_(out) {}

    // Messages are built from thousands of small writes. A vector insert costs about what
    // appending eight bytes one by one does, so the shortest writes take the loop.
    void write(const void* data, std::size_t size) {
        if (out_.capacity() - out_.size() < size)
            grow(size);
        const auto* bytes = static_cast<const uint8_t*>(data);
        if (size < 8) {
            for (std::size_t i = 0; i < size; ++i)
                out_.push_back(bytes[i]);
        } else {
            out_.insert(out_.end(), bytes, bytes + size);
        }
    }
    template <class T>
    requires std::is_arithmetic_v<T>
    void write_number(T value) { write(&value, sizeof value); }
    std::size_t size() const { return out_.size(); }
    std::vector<uint8_t>& buffer() { return out_; }

  private:
    // Doubles the capacity at least, so that appending stays amortised constant.
    void grow(std::size_t size);

    std::vector<uint8_t>& out_;
};

class Decoder {
  public:
    explicit Decoder(std::span<const uint8_t> data, const DecodeLimits& limits = {})
        : data_(data), limits_(limits) {}

    void read(void* out, std::size_t size) {
        auto bytes = take(size);
        if (size > 0)
            std::memcpy(out, bytes.data(), size);  // an empty array has no storage
    }
    // Reading is the hot path of every message: the bounds check stays inline, the failure
    // does not.
    std::span<const uint8_t> take(std::size_t size) {
        if (size > remaining())
            fail_truncated();
        auto part = data_.subspan(position_, size);
        position_ += size;
        return part;
    }
    template <class T>
    requires std::is_arithmetic_v<T> T read_number() {
        T value;
        read(&value, sizeof value);
        return value;
    }
    // An Int32 length prefix; -1 (null) reads as 0. Every element occupies at least
    // `min_element_size` bytes, so a length the remaining input cannot hold is refused before
    // anything is allocated.
    uint32_t read_length(uint32_t limit, std::size_t min_element_size);
    // Counts memory about to be allocated against the decoded-bytes budget; beyond it throws
    // DecodeError(BadEncodingLimitsExceeded) and budget_exhausted() turns true.
    void charge(std::size_t bytes) {
        if (bytes > limits_.max_decoded_bytes - decoded_bytes_)
            fail_over_budget();
        decoded_bytes_ += bytes;
    }
    bool budget_exhausted() const { return budget_exhausted_; }

    std::size_t remaining() const { return data_.size() - position_; }
    std::size_t position() const { return position_; }
    const DecodeLimits& limits() const { return limits_; }

    enum class Nesting : uint8_t { Structure, Variant, DataValue, DiagnosticInfo };

    class DepthGuard {
      public:
        DepthGuard(Decoder& decoder, Nesting kind)
            : depth_(decoder.depths_[static_cast<std::size_t>(kind)]) {
            if (depth_ >= decoder.limits_.max_depth)
                fail_too_deep();
            ++depth_;
        }
        ~DepthGuard() { --depth_; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;

      private:
        uint32_t& depth_;
    };

  private:
    [[noreturn]] static void fail_truncated();
    [[noreturn]] static void fail_too_deep();
    [[noreturn]] void fail_over_budget();

    std::span<const uint8_t> data_;
    std::size_t position_ = 0;
    DecodeLimits limits_;
    std::array<uint32_t, 4> depths_{};  // by Nesting
    std::size_t decoded_bytes_ = 0;
    bool budget_exhausted_ = false;
};

// Built-in types.
template <class T>
requires std::is_arithmetic_v<T>
void encode(Encoder& e, T value) {
    if constexpr (std::is_same_v<T, bool>) {
        e.write_number<uint8_t>(value ? 1 : 0);
    } else {
        e.write_number(value);
    }
}
template <class T>
requires std::is_arithmetic_v<T>
void decode(Decoder& d, T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        value = d.read_number<uint8_t>() != 0;
    } else {
        value = d.read_number<T>();
    }
}

void encode(Encoder& e, const std::string& value);
void encode(Encoder& e, const DateTime& value);
void encode(Encoder& e, const Guid& value);
void encode(Encoder& e, const ByteString& value);
void encode(Encoder& e, const XmlElement& value);
void encode(Encoder& e, const NodeId& value);
void encode(Encoder& e, const ExpandedNodeId& value);
void encode(Encoder& e, const StatusCode& value);
void encode(Encoder& e, const QualifiedName& value);
void encode(Encoder& e, const LocalizedText& value);
void encode(Encoder& e, const ExtensionObject& value);
void encode(Encoder& e, const DataValue& value);
void encode(Encoder& e, const Variant& value);
void encode(Encoder& e, const DiagnosticInfo& value);

void decode(Decoder& d, std::string& value);
void decode(Decoder& d, DateTime& value);
void decode(Decoder& d, Guid& value);
void decode(Decoder& d, ByteString& value);
void decode(Decoder& d, XmlElement& value);
void decode(Decoder& d, NodeId& value);
void decode(Decoder& d, ExpandedNodeId& value);
void decode(Decoder& d, StatusCode& value);
void decode(Decoder& d, QualifiedName& value);
void decode(Decoder& d, LocalizedText& value);
void decode(Decoder& d, ExtensionObject& value);
void decode(Decoder& d, DataValue& value);
void decode(Decoder& d, Variant& value);
void decode(Decoder& d, DiagnosticInfo& value);

// Enumerations travel as Int32.
template <class T>
requires std::is_enum_v<T> &&(sizeof(T) == 4) void encode(Encoder& e, T value) {
    e.write_number(static_cast<int32_t>(value));
}
template <class T>
requires std::is_enum_v<T> &&(sizeof(T) == 4) void decode(Decoder& d, T& value) {
    value = static_cast<T>(d.read_number<int32_t>());
}

// A structure names itself and lists its fields once, in wire order.
template <class T>
concept Described = requires {
    { T::type_name } -> std::convertible_to<std::string_view>;
};

// A top-level message or an ExtensionObject body also has its binary encoding id.
template <class T>
concept Encodable = Described<T> && requires {
    { T::binary_encoding_id } -> std::convertible_to<uint32_t>;
};

struct FieldEncoder {
    Encoder& encoder;
    template <class F>
    void operator()(std::string_view, const F& field) {
        encode(encoder, field);
    }
};

struct FieldDecoder {
    Decoder& decoder;
    template <class F>
    void operator()(std::string_view, F& field) {
        decode(decoder, field);
    }
};

template <Described T>
void encode(Encoder& e, const T& value) {
    FieldEncoder visitor{e};
    // fields() takes a mutable reference so that one description serves decoding as well;
    // FieldEncoder only reads through it.
    fields(visitor, const_cast<T&>(value));
}

template <Described T>
void decode(Decoder& d, T& value) {
    Decoder::DepthGuard guard(d, Decoder::Nesting::Structure);
    FieldDecoder visitor{d};
    fields(visitor, value);
}

template <class T>
void encode(Encoder& e, const std::vector<T>& values) {
    e.write_number(static_cast<int32_t>(values.size()));
    for (const auto& value : values) {
        encode(e, value);
    }
}

template <class T>
void decode(Decoder& d, std::vector<T>& values) {
    uint32_t length = d.read_length(d.limits().max_array_length, 1);
    d.charge(std::size_t(length) * sizeof(T));
    values.clear();
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
        values.resize(length);
        d.read(values.data(), length * sizeof(T));
    } else if constexpr (std::is_same_v<T, bool>) {
        values.reserve(length);
        for (uint32_t i = 0; i < length; ++i) {
            bool value = false;
            decode(d, value);
            values.push_back(value);
        }
    } else {
        // Decoded in place: moving an element costs as much as decoding a small one.
        values.reserve(length);
        for (uint32_t i = 0; i < length; ++i)
            decode(d, values.emplace_back());
    }
}

// Whole values to and from bytes.
template <class T>
std::vector<uint8_t> encode_to_bytes(const T& value) {
    std::vector<uint8_t> out;
    Encoder e(out);
    encode(e, value);
    return out;
}

template <class T>
T decode_from_bytes(std::span<const uint8_t> bytes, const DecodeLimits& limits = {}) {
    Decoder d(bytes, limits);
    T value{};
    decode(d, value);
    return value;
}

// A service message on the wire: the NodeId of its binary encoding, then its fields.
template <Encodable T>
void encode_message(Encoder& e, const T& message) {
    encode(e, NodeId(0, static_cast<uint32_t>(T::binary_encoding_id)));
    encode(e, message);
}

// Reads the type NodeId in front of a message body; returns its namespace-0 numeric id, or 0
// for any other NodeId (which no service uses).
uint32_t decode_message_type(Decoder& d);

template <Encodable T>
ExtensionObject to_extension_object(const T& value) {
    ExtensionObject object;
    object.type_id = NodeId(0, static_cast<uint32_t>(T::binary_encoding_id));
    object.encoding = ExtensionObjectEncoding::Binary;
    object.body.data = encode_to_bytes(value);
    return object;
}

// The body decoded as T when the object carries T's binary encoding; nullopt for another type.
// A body that does not decode throws DecodeError.
template <Encodable T>
std::optional<T> from_extension_object(const ExtensionObject& object,
                                       const DecodeLimits& limits = {}) {
    if (object.encoding != ExtensionObjectEncoding::Binary ||
        object.type_id != NodeId(0, static_cast<uint32_t>(T::binary_encoding_id))) {
        return std::nullopt;
    }
    return decode_from_bytes<T>(object.body.data, limits);
}

}  // namespace opcua
