// Framing and the chunk layer: Hello/Acknowledge negotiation, chunking sized to the peer's buffer,
// reassembly, sequence numbers, limits and abort chunks.
#include <gtest/gtest.h>

#include <numeric>

#include "opcua/transport.hpp"

namespace opcua::tcp {
namespace {

// Splits a byte stream of whole chunks into the chunks.
std::vector<std::vector<uint8_t>> split_chunks(const std::vector<uint8_t>& stream) {
    std::vector<std::vector<uint8_t>> chunks;
    std::size_t at = 0;
    while (at < stream.size()) {
        auto header = parse_header(std::span(stream).subspan(at));
        chunks.emplace_back(stream.begin() + std::ptrdiff_t(at),
                            stream.begin() + std::ptrdiff_t(at + header.message_size));
        at += header.message_size;
    }
    return chunks;
}

std::vector<uint8_t> pattern(std::size_t size) {
    std::vector<uint8_t> body(size);
    std::iota(body.begin(), body.end(), uint8_t(0));
    return body;
}

struct ChannelPair {
    SecureChannel sender;
    SecureChannel receiver;
    ChannelPair(uint32_t chunk_size = 8192) {
        ChannelLimits limits;
        limits.send_chunk_size = chunk_size;
        limits.receive_chunk_size = chunk_size;
        sender.set_limits(limits);
        receiver.set_limits(limits);
        sender.channel_id = receiver.channel_id = 7;
        sender.token_id = receiver.token_id = 3;
    }
};

TEST(OpcuaTransport, HelloNegotiatesTheSmallerBuffers) {
    HelloMessage hello;
    hello.receive_buffer_size = 16384;
    hello.send_buffer_size = 100000;
    hello.max_message_size = 1 << 20;
    hello.endpoint_url = "opc.tcp://127.0.0.1:4840";
    std::vector<uint8_t> bytes;
    write_transport_message(bytes, MessageKind::Hello, hello);
    auto header = parse_header(bytes);
    EXPECT_EQ(header.kind, MessageKind::Hello);
    EXPECT_EQ(header.message_size, bytes.size());
    auto decoded = read_transport_message<HelloMessage>(bytes);
    EXPECT_EQ(decoded.endpoint_url, hello.endpoint_url);

    ChannelLimits own;
    auto negotiated = negotiate_as_server(decoded, own);
    EXPECT_EQ(negotiated.limits.send_chunk_size, 16384u);
    EXPECT_EQ(negotiated.limits.receive_chunk_size, 65535u);
    EXPECT_EQ(negotiated.limits.max_send_message_size, 1u << 20);
    auto client = limits_from_acknowledge(hello, negotiated.acknowledge);
    EXPECT_EQ(client.send_chunk_size, 65535u);
    EXPECT_EQ(client.receive_chunk_size, 16384u);

    hello.receive_buffer_size = 1024;
    EXPECT_THROW(negotiate_as_server(hello, own), StatusError);
}

TEST(OpcuaTransport, LargeMessagesAreChunkedToThePeerBufferAndReassembled) {
    ChannelPair pair(8192);
    auto body = pattern(100'000);
    std::vector<uint8_t> stream;
    pair.sender.write_message(MessageKind::Message, 42, body, stream, status::BadResponseTooLarge);
    auto chunks = split_chunks(stream);
    ASSERT_EQ(chunks.size(), 13u);  // 8192 - 24 bytes of headers carry 8168 body bytes each
    std::optional<ReceivedMessage> message;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_LE(chunks[i].size(), 8192u);
        EXPECT_EQ(chunks[i][3], i + 1 == chunks.size() ? 'F' : 'C');
        message = pair.receiver.read_chunk(chunks[i]);
        EXPECT_EQ(message.has_value(), i + 1 == chunks.size());
    }
    EXPECT_EQ(message->request_id, 42u);
    EXPECT_EQ(message->body, body);
}

TEST(OpcuaTransport, OpenMessagesCarryTheNonePolicyHeader) {
    ChannelPair pair;
    pair.receiver.channel_id = 0;
    std::vector<uint8_t> stream;
    pair.sender.write_message(MessageKind::Open, 1, pattern(10), stream,
                              status::BadRequestTooLarge);
    EXPECT_EQ(std::string(stream.begin(), stream.begin() + 4), "OPNF");
    auto message = pair.receiver.read_chunk(stream);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->kind, MessageKind::Open);
    EXPECT_EQ(message->body, pattern(10));
}

TEST(OpcuaTransport, PeerLimitsRefuseOversizedMessagesBeforeSending) {
    ChannelPair pair;
    ChannelLimits limits = pair.sender.limits();
    limits.max_send_chunk_count = 2;
    pair.sender.set_limits(limits);
    std::vector<uint8_t> stream;
    EXPECT_THROW(pair.sender.write_message(MessageKind::Message, 1, pattern(20'000), stream,
                                           status::BadResponseTooLarge),
                 StatusError);
    EXPECT_TRUE(stream.empty());
    limits.max_send_chunk_count = 0;
    limits.max_send_message_size = 100;
    pair.sender.set_limits(limits);
    EXPECT_THROW(pair.sender.write_message(MessageKind::Message, 1, pattern(101), stream,
                                           status::BadResponseTooLarge),
                 StatusError);
}

TEST(OpcuaTransport, ReceiverRejectsProtocolViolations) {
    auto expect_status = [](auto&& action, StatusCode expected) {
        try {
            action();
            ADD_FAILURE() << "accepted";
        } catch (const StatusError& error) {
            EXPECT_EQ(status_name(error.status()), status_name(expected));
        }
    };
    {  // a chunk count beyond our limit
        ChannelPair pair;
        ChannelLimits limits = pair.receiver.limits();
        limits.max_receive_chunk_count = 2;
        pair.receiver.set_limits(limits);
        std::vector<uint8_t> stream;
        pair.sender.write_message(MessageKind::Message, 1, pattern(30'000), stream, status::Bad);
        auto chunks = split_chunks(stream);
        pair.receiver.read_chunk(chunks[0]);
        pair.receiver.read_chunk(chunks[1]);
        expect_status([&] { pair.receiver.read_chunk(chunks[2]); }, status::BadTcpMessageTooLarge);
    }
    {  // a replayed chunk breaks the sequence
        ChannelPair pair;
        std::vector<uint8_t> stream;
        pair.sender.write_message(MessageKind::Message, 1, pattern(10), stream, status::Bad);
        pair.receiver.read_chunk(stream);
        expect_status([&] { pair.receiver.read_chunk(stream); }, status::BadSequenceNumberInvalid);
    }
    {  // another channel's message
        ChannelPair pair;
        pair.receiver.channel_id = 8;
        std::vector<uint8_t> stream;
        pair.sender.write_message(MessageKind::Message, 1, pattern(10), stream, status::Bad);
        expect_status([&] { pair.receiver.read_chunk(stream); },
                      status::BadTcpSecureChannelUnknown);
    }
    {  // a size field that disagrees with the chunk
        ChannelPair pair;
        std::vector<uint8_t> stream;
        pair.sender.write_message(MessageKind::Message, 1, pattern(10), stream, status::Bad);
        stream.push_back(0);
        expect_status([&] { pair.receiver.read_chunk(stream); }, status::BadDecodingError);
    }
    {  // unknown message type
        std::vector<uint8_t> bytes = {'X', 'Y', 'Z', 'F', 8, 0, 0, 0};
        expect_status([&] { parse_header(bytes); }, status::BadTcpMessageTypeInvalid);
    }
    {  // a chunk larger than the receive buffer
        ChannelPair pair(8192);
        ChannelLimits limits = pair.sender.limits();
        limits.send_chunk_size = 20000;
        pair.sender.set_limits(limits);
        std::vector<uint8_t> stream;
        pair.sender.write_message(MessageKind::Message, 1, pattern(15000), stream, status::Bad);
        expect_status([&] { pair.receiver.read_chunk(stream); }, status::BadTcpMessageTooLarge);
    }
}

TEST(OpcuaTransport, AbortChunkDropsThePartialMessage) {
    ChannelPair pair;
    std::vector<uint8_t> stream;
    pair.sender.write_message(MessageKind::Message, 5, pattern(10'000), stream, status::Bad);
    EXPECT_FALSE(pair.receiver.read_chunk(split_chunks(stream)[0]));
    // The sender gives up after its first chunk: its abort takes the next sequence number.
    ChannelPair aborting;
    std::vector<uint8_t> unused;
    aborting.sender.write_message(MessageKind::Message, 5, pattern(1), unused, status::Bad);
    std::vector<uint8_t> abort;
    aborting.sender.write_abort(5, ErrorMessage{status::BadResponseTooLarge, "too big"}, abort);
    auto message = pair.receiver.read_chunk(abort);
    ASSERT_TRUE(message && message->abort);
    EXPECT_EQ(message->abort->error, status::BadResponseTooLarge);
    EXPECT_EQ(message->abort->reason, "too big");
    // The next message starts afresh.
    stream.clear();
    aborting.sender.write_message(MessageKind::Message, 6, pattern(3), stream, status::Bad);
    auto next = pair.receiver.read_chunk(stream);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, pattern(3));
}

TEST(OpcuaTransport, EndpointUrls) {
    auto a = parse_endpoint_url("opc.tcp://127.0.0.1:22200/gateway");
    EXPECT_EQ(a.host, "127.0.0.1");
    EXPECT_EQ(a.port, 22200);
    EXPECT_EQ(a.path, "/gateway");
    auto b = parse_endpoint_url("OPC.TCP://[::1]");
    EXPECT_EQ(b.host, "::1");
    EXPECT_EQ(b.port, 4840);
    for (auto bad :
         {"http://x:1", "opc.tcp://", "opc.tcp://h:0", "opc.tcp://h:99999", "opc.tcp://:5"}) {
        EXPECT_THROW(parse_endpoint_url(bad), StatusError) << bad;
    }
}

TEST(OpcuaTransport, SocketsCarryChunks) {
    Listener listener("127.0.0.1", 0);
    ASSERT_NE(listener.port(), 0);
    auto client = Socket::connect("127.0.0.1", listener.port(), std::chrono::seconds(2));
    auto server = listener.accept();
    ASSERT_TRUE(server);
    HelloMessage hello;
    hello.endpoint_url = "opc.tcp://x";
    std::vector<uint8_t> bytes;
    write_transport_message(bytes, MessageKind::Hello, hello);
    client.send_all(bytes);
    std::vector<uint8_t> chunk;
    ASSERT_TRUE(read_chunk(*server, chunk, 65535));
    EXPECT_EQ(chunk, bytes);
    client.close();
    EXPECT_FALSE(read_chunk(*server, chunk, 65535));
}

}  // namespace
}  // namespace opcua::tcp
