// Byte-exact tables over every built-in type: encode, compare with the bytes written out by hand,
// decode, re-encode; and every truncation of a valid encoding must fail with DecodeError.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "opcua/binary.hpp"
#include "opcua/messages.hpp"
#include "opcua/print.hpp"

namespace opcua {
namespace {

std::vector<uint8_t> hex(std::string_view text) {
    std::vector<uint8_t> bytes;
    std::istringstream in{std::string(text)};
    std::string pair;
    while (in >> pair) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
    }
    return bytes;
}

std::string to_hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (auto b : bytes) {
        char text[4];
        std::snprintf(text, sizeof text, "%02X ", b);
        out += text;
    }
    return out;
}

const Guid sample_guid = Guid::parse("72962B91-FA75-4AE6-8D28-B404DC7DAF63");
constexpr std::string_view sample_guid_bytes = "91 2B 96 72 75 FA E6 4A 8D 28 B4 04 DC 7D AF 63";

struct Case {
    std::string name;
    Variant value;
    std::string bytes;
};

DiagnosticInfo nested_diagnostic() {
    DiagnosticInfo inner;
    inner.symbolic_id = 2;
    DiagnosticInfo outer;
    outer.symbolic_id = 1;
    outer.additional_info = "x";
    outer.inner_status = status::Bad;
    outer.inner.push_back(inner);
    return outer;
}

DataValue full_data_value() {
    DataValue value;
    value.value = 2.0;
    value.status = status::UncertainLastUsableValue;
    value.source_timestamp = DateTime{1};
    value.server_timestamp = DateTime{2};
    value.source_picoseconds = 3;
    value.server_picoseconds = 4;
    return value;
}

ExtensionObject binary_object() {
    ExtensionObject object;
    object.type_id = NodeId(0, 811);
    object.encoding = ExtensionObjectEncoding::Binary;
    object.body = ByteString({1, 2});
    return object;
}

std::vector<Case> cases() {
    auto guid = std::string(sample_guid_bytes);
    DiagnosticInfo locale_first;
    locale_first.locale = 3;
    locale_first.localized_text = 4;
    return {
        {"Empty", Variant(), "00"},
        {"Boolean", true, "01 01"},
        {"SByte", int8_t(-2), "02 FE"},
        {"Byte", uint8_t(200), "03 C8"},
        {"Int16", int16_t(-2), "04 FE FF"},
        {"UInt16", uint16_t(0x1234), "05 34 12"},
        {"Int32", int32_t(-100000), "06 60 79 FE FF"},
        {"UInt32", uint32_t(0xDEADBEEF), "07 EF BE AD DE"},
        {"Int64", int64_t(-1), "08 FF FF FF FF FF FF FF FF"},
        {"UInt64", uint64_t(0x0102030405060708), "09 08 07 06 05 04 03 02 01"},
        {"Float", 1.5f, "0A 00 00 C0 3F"},
        {"Double", 1.0, "0B 00 00 00 00 00 00 F0 3F"},
        {"String", "ab", "0C 02 00 00 00 61 62"},
        {"StringEmptyIsNull", std::string(), "0C FF FF FF FF"},
        {"DateTime", DateTime{0x0102030405060708}, "0D 08 07 06 05 04 03 02 01"},
        {"Guid", sample_guid, "0E " + guid},
        {"ByteString", ByteString({1, 2, 3}), "0F 03 00 00 00 01 02 03"},
        {"XmlElement", XmlElement{"<a/>"}, "10 04 00 00 00 3C 61 2F 3E"},
        {"NodeIdTwoByte", NodeId(0, 5u), "11 00 05"},
        {"NodeIdFourByte", NodeId(5, 1025u), "11 01 05 01 04"},
        {"NodeIdNumeric", NodeId(1, 70000u), "11 02 01 00 70 11 01 00"},
        {"NodeIdString", NodeId(1, "Hot"), "11 03 01 00 03 00 00 00 48 6F 74"},
        {"NodeIdGuid", NodeId(2, sample_guid), "11 04 02 00 " + guid},
        {"NodeIdOpaque", NodeId(3, ByteString({0xAA, 0xBB})), "11 05 03 00 02 00 00 00 AA BB"},
        {"ExpandedNodeId", ExpandedNodeId{NodeId(0, 5u), "u", 2},
         "12 C0 05 01 00 00 00 75 02 00 00 00"},
        {"ExpandedNodeIdLocal", ExpandedNodeId(NodeId(1, "a")), "12 03 01 00 01 00 00 00 61"},
        {"StatusCode", status::BadNodeIdUnknown, "13 00 00 34 80"},
        {"QualifiedName", QualifiedName{2, "Q"}, "14 02 00 01 00 00 00 51"},
        {"LocalizedText", LocalizedText{"en", "Hi"}, "15 03 02 00 00 00 65 6E 02 00 00 00 48 69"},
        {"LocalizedTextOnlyText", LocalizedText{"", "Hi"}, "15 02 02 00 00 00 48 69"},
        {"ExtensionObject", binary_object(), "16 01 00 2B 03 01 02 00 00 00 01 02"},
        {"ExtensionObjectEmpty", ExtensionObject{}, "16 00 00 00"},
        {"DataValue", Variant(full_data_value()),
         "17 3F 0B 00 00 00 00 00 00 00 40 00 00 90 40 01 00 00 00 00 00 00 00 03 00 "
         "02 00 00 00 00 00 00 00 04 00"},
        {"DataValueEmpty", Variant(DataValue{}), "17 00"},
        {"Variant", Boxed<Variant>(Variant(int32_t(7))), "18 06 07 00 00 00"},
        {"DiagnosticInfo", nested_diagnostic(),
         "19 71 01 00 00 00 01 00 00 00 78 00 00 00 80 01 02 00 00 00"},
        {"DiagnosticInfoLocaleBeforeText", locale_first, "19 0C 03 00 00 00 04 00 00 00"},
        {"BooleanArray", std::vector<bool>{true, false}, "81 02 00 00 00 01 00"},
        {"Int32Array", std::vector<int32_t>{1, 2}, "86 02 00 00 00 01 00 00 00 02 00 00 00"},
        {"EmptyDoubleArray", std::vector<double>{}, "8B 00 00 00 00"},
        {"StringArray", std::vector<std::string>{"a", ""},
         "8C 02 00 00 00 01 00 00 00 61 FF FF FF FF"},
        {"ByteMatrix", Variant(std::vector<uint8_t>{1, 2, 3, 4, 5, 6}, {2, 3}),
         "C3 06 00 00 00 01 02 03 04 05 06 02 00 00 00 02 00 00 00 03 00 00 00"},
        {"VariantArray", std::vector<Variant>{int32_t(1), "x"},
         "98 02 00 00 00 06 01 00 00 00 0C 01 00 00 00 78"},
        {"DataValueArray", std::vector<DataValue>{DataValue{}}, "97 01 00 00 00 00"},
        {"NodeIdArray", std::vector<NodeId>{NodeId(0, 85u)}, "91 01 00 00 00 00 55"},
        {"StatusCodeArray", std::vector<StatusCode>{status::Good}, "93 01 00 00 00 00 00 00 00"},
    };
}

TEST(OpcuaEncoding, EveryBuiltinTypeRoundTripsByteExact) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name + " " + to_text(c.value));
        auto expected = hex(c.bytes);
        auto encoded = encode_to_bytes(c.value);
        EXPECT_EQ(to_hex(encoded), to_hex(expected));
        auto decoded = decode_from_bytes<Variant>(expected);
        EXPECT_EQ(decoded, c.value);
        EXPECT_EQ(to_hex(encode_to_bytes(decoded)), to_hex(expected));
    }
}

// Short strings and string NodeIds are written together with their header; longer ones are not.
TEST(OpcuaEncoding, StringsOfEveryLengthRoundTrip) {
    for (std::size_t length : {1u, 63u, 64u, 65u, 300u}) {
        SCOPED_TRACE(length);
        std::string text(length, 'x');
        auto string_bytes = encode_to_bytes(Variant(text));
        EXPECT_EQ(string_bytes.size(), 1 + 4 + length);
        EXPECT_EQ(decode_from_bytes<Variant>(string_bytes), Variant(text));
        NodeId id(2, text);
        auto id_bytes = encode_to_bytes(id);
        EXPECT_EQ(id_bytes.size(), 1 + 2 + 4 + length);
        EXPECT_EQ(decode_from_bytes<NodeId>(id_bytes), id);
    }
}

// Values decode in place: whatever the target held before must not survive.
TEST(OpcuaEncoding, DecodingIntoAUsedValueReplacesEveryField) {
    DataValue used = full_data_value();
    used.value = Variant(std::vector<int32_t>{1, 2, 3, 4}, {2, 2});
    auto empty_bytes = encode_to_bytes(DataValue{});
    Decoder empty(empty_bytes);
    decode(empty, used);
    EXPECT_EQ(used, DataValue{});

    Variant variant = std::string("text");
    auto double_bytes = encode_to_bytes(Variant(2.5));
    Decoder as_double(double_bytes);
    decode(as_double, variant);
    EXPECT_EQ(variant, Variant(2.5));

    NodeId id(0, 5u);
    auto string_id_bytes = encode_to_bytes(NodeId(2, "Bench"));
    Decoder as_string(string_id_bytes);
    decode(as_string, id);
    EXPECT_EQ(id, NodeId(2, "Bench"));
    auto numeric_id_bytes = encode_to_bytes(NodeId(0, 85u));
    Decoder as_numeric(numeric_id_bytes);
    decode(as_numeric, id);
    EXPECT_EQ(id, NodeId(0, 85u));

    std::vector<DataValue> values(3, full_data_value());
    auto one_value_bytes = encode_to_bytes(std::vector<DataValue>{DataValue{}});
    Decoder as_array(one_value_bytes);
    decode(as_array, values);
    EXPECT_EQ(values, std::vector<DataValue>{DataValue{}});
}

TEST(OpcuaEncoding, EveryTruncationFailsCleanly) {
    for (const auto& c : cases()) {
        auto bytes = hex(c.bytes);
        for (std::size_t length = 0; length < bytes.size(); ++length) {
            SCOPED_TRACE(c.name + " truncated to " + std::to_string(length));
            std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + std::ptrdiff_t(length));
            EXPECT_THROW(decode_from_bytes<Variant>(prefix), DecodeError);
        }
    }
}

TEST(OpcuaEncoding, MalformedInputIsRefused) {
    struct Bad {
        std::string name;
        std::string bytes;
        StatusCode status;
    };
    std::vector<Bad> bad = {
        {"unknown built-in type", "1A 00", status::BadDecodingError},
        {"negative array length", "86 FE FF FF FF", status::BadDecodingError},
        {"array longer than the input", "86 00 01 00 00 01 00 00 00", status::BadDecodingError},
        {"string longer than the input", "0C 10 00 00 00 61", status::BadDecodingError},
        {"unknown NodeId encoding", "11 07 00", status::BadDecodingError},
        {"NodeId with ExpandedNodeId flags", "11 80 05", status::BadDecodingError},
        {"dimensions do not match", "C3 02 00 00 00 01 02 01 00 00 00 03 00 00 00",
         status::BadDecodingError},
        {"negative dimension", "C3 00 00 00 00 01 00 00 00 FF FF FF FF", status::BadDecodingError},
        {"unknown ExtensionObject encoding", "16 00 00 03", status::BadDecodingError},
        {"empty Variant with array flag", "80", status::BadDecodingError},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        try {
            decode_from_bytes<Variant>(hex(b.bytes));
            ADD_FAILURE() << "decoded";
        } catch (const DecodeError& error) {
            EXPECT_EQ(status_name(error.status()), status_name(b.status));
        }
    }
}

TEST(OpcuaEncoding, NestingAndLengthLimitsAreEnforced) {
    // A Variant array holding a Variant array ... 150 levels deep.
    std::vector<uint8_t> deep;
    for (int i = 0; i < 150; ++i) {
        auto level = hex("98 01 00 00 00");
        deep.insert(deep.end(), level.begin(), level.end());
    }
    deep.push_back(0);
    try {
        decode_from_bytes<Variant>(deep);
        ADD_FAILURE() << "decoded 150 nesting levels";
    } catch (const DecodeError& error) {
        EXPECT_EQ(error.status(), status::BadEncodingLimitsExceeded);
    }
    // 100 levels are accepted.
    std::vector<uint8_t> allowed(deep.end() - 1 - 99 * 5, deep.end());
    EXPECT_NO_THROW(decode_from_bytes<Variant>(allowed));

    DecodeLimits small;
    small.max_array_length = 2;
    EXPECT_THROW(decode_from_bytes<Variant>(hex("83 03 00 00 00 01 02 03"), small), DecodeError);
    small.max_string_length = 1;
    EXPECT_THROW(decode_from_bytes<Variant>(hex("0C 02 00 00 00 61 62"), small), DecodeError);
}

TEST(OpcuaEncoding, NodeIdTextFormsRoundTrip) {
    for (std::string text :
         {"i=85", "ns=2;s=Plant.CV1", "ns=1;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63",
          "ns=3;b=qrs=", "ns=65535;i=4294967295"}) {
        EXPECT_EQ(NodeId::parse(text).to_string(), text);
    }
    EXPECT_EQ(NodeId::parse("ns=2;s=a;b"), NodeId(2, "a;b"));
    for (std::string text : {"", "x=1", "ns=;i=1", "ns=70000;i=1", "i=abc", "ns=1"}) {
        EXPECT_THROW(NodeId::parse(text), std::invalid_argument) << text;
    }
}

TEST(OpcuaEncoding, ExactConversionsOnly) {
    EXPECT_EQ(convert_exactly(int32_t(7), BuiltinType::Double), Variant(7.0));
    EXPECT_EQ(convert_exactly(2.0, BuiltinType::Byte), Variant(uint8_t(2)));
    EXPECT_EQ(convert_exactly(uint64_t(1) << 53, BuiltinType::Double), Variant(9007199254740992.0));
    EXPECT_FALSE(convert_exactly((uint64_t(1) << 53) + 1, BuiltinType::Double));
    EXPECT_FALSE(convert_exactly(2.5, BuiltinType::Int32));
    EXPECT_FALSE(convert_exactly(300.0, BuiltinType::Byte));
    EXPECT_FALSE(convert_exactly(int32_t(-1), BuiltinType::UInt32));
    EXPECT_FALSE(convert_exactly(0.1, BuiltinType::Float));
    EXPECT_EQ(convert_exactly(0.5, BuiltinType::Float), Variant(0.5f));
    EXPECT_FALSE(convert_exactly("1", BuiltinType::Double));
    EXPECT_FALSE(convert_exactly(true, BuiltinType::Double));
    EXPECT_FALSE(convert_exactly(1e300, BuiltinType::Int64));
}

// Every service message, populated where it matters, survives encode/decode/re-encode and a
// message decoder given any truncation of it fails cleanly.
template <class T>
void round_trip_message(const T& message) {
    SCOPED_TRACE(std::string(T::type_name));
    std::vector<uint8_t> bytes;
    Encoder e(bytes);
    encode_message(e, message);
    Decoder d(bytes);
    ASSERT_EQ(decode_message_type(d), T::binary_encoding_id);
    T decoded{};
    decode(d, decoded);
    EXPECT_EQ(d.remaining(), 0u);
    std::vector<uint8_t> again;
    Encoder e2(again);
    encode_message(e2, decoded);
    EXPECT_EQ(to_hex(again), to_hex(bytes));
    EXPECT_EQ(message_type_name(T::binary_encoding_id), T::type_name);
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        Decoder truncated(std::span<const uint8_t>(bytes).first(length));
        EXPECT_THROW(
            {
                decode_message_type(truncated);
                T partial{};
                decode(truncated, partial);
            },
            DecodeError);
    }
}

template <class... T>
void round_trip_all(TypeList<T...>) {
    (round_trip_message(T{}), ...);
}

TEST(OpcuaEncoding, EveryServiceMessageRoundTrips) {
    round_trip_all(ServiceMessages{});

    ReadRequest read;
    read.request_header.authentication_token = NodeId(0, ByteString({9, 9}));
    read.request_header.timestamp = DateTime{123};
    read.nodes_to_read.resize(3);
    read.nodes_to_read[1].node_id = NodeId(2, "CV1");
    read.nodes_to_read[2].attribute_id = 3;
    round_trip_message(read);

    ReadResponse response;
    response.results.push_back(full_data_value());
    DataValue array_value;
    array_value.value = std::vector<double>{1, 2};
    response.results.push_back(array_value);
    round_trip_message(response);

    PublishResponse publish;
    publish.subscription_id = 4;
    publish.available_sequence_numbers = {1, 2};
    DataChangeNotification change;
    change.monitored_items.push_back({7, full_data_value()});
    publish.notification_message.notification_data.push_back(to_extension_object(change));
    round_trip_message(publish);
    auto unwrapped = from_extension_object<DataChangeNotification>(
        publish.notification_message.notification_data[0]);
    ASSERT_TRUE(unwrapped);
    EXPECT_EQ(unwrapped->monitored_items[0].client_handle, 7u);
    EXPECT_FALSE(from_extension_object<StatusChangeNotification>(
        publish.notification_message.notification_data[0]));

    CreateSessionResponse session;
    session.server_endpoints.resize(1);
    session.server_endpoints[0].user_identity_tokens.resize(2);
    session.server_endpoints[0].server.discovery_urls = {"opc.tcp://a:1"};
    round_trip_message(session);
}

TEST(OpcuaEncoding, RequestHeaderBytesAreTheStandardLayout) {
    RequestHeader header;
    header.authentication_token = NodeId(0, 1u);
    header.request_handle = 2;
    header.timeout_hint = 3;
    EXPECT_EQ(to_hex(encode_to_bytes(header)),
              to_hex(hex("00 01  00 00 00 00 00 00 00 00  02 00 00 00  00 00 00 00  FF FF FF FF "
                         "03 00 00 00  00 00 00")));
}

TEST(OpcuaEncoding, PrinterNamesFields) {
    ReadRequest read;
    read.nodes_to_read.resize(1);
    read.nodes_to_read[0].node_id = NodeId(2, "CV1");
    auto text = to_text(read);
    EXPECT_NE(text.find("ReadRequest{RequestHeader=RequestHeader{"), std::string::npos) << text;
    EXPECT_NE(text.find("NodesToRead=[ReadValueId{NodeId=ns=2;s=CV1, AttributeId=13"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace opcua
