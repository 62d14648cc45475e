/*
 * Encodes and checks the OPC UA TCP transport: it recognizes chunk headers by their three-letter
 * tag and chunk type, derives channel limits from a Hello and its Acknowledge, and frames secure
 * channel chunks under security policy None. negotiate_as_server on the server side, or
 * limits_from_acknowledge on the client side, produces ChannelLimits of the kind a SecureChannel
 * checks in limits_. write_message splits a body into chunks that fit send_chunk_size. read_chunk
 * validates one chunk per call and collects 'C' chunks in partial_ until an 'F' chunk completes
 * the message or an 'A' chunk discards it. Every chunk written or read, aborts included, advances
 * the channel's sequence state, so chunks must be handled in wire order.
 */
#include "opcua/transport.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace opcua::tcp {
namespace {

// A tag's position is the numeric value of its MessageKind: kind_tag indexes by the enum and
// parse_header casts the found index back, so this order must follow the enum's order.
constexpr std::array<std::string_view, 7> kind_tags = {"HEL", "ACK", "ERR", "RHE",
                                                       "OPN", "CLO", "MSG"};
// Sequence numbers wrap to a value below 1024 once they pass this one.
constexpr uint32_t last_sequence_before_wrap = 4294966271u;
// Sequence number plus request id, four bytes each, as written after the security header in
// write_message.
constexpr std::size_t sequence_header_size = 8;

// Must equal what write_message emits for each chunk, because the chunk size field and the chunk
// capacity are both computed from it.
std::size_t security_header_size(MessageKind kind) {
    if (kind == MessageKind::Open) {
        // Policy URI, then a null sender certificate and a null receiver thumbprint.
        return 4 + security_policy_none.size() + 4 + 4;
    }
    return 4;  // token id
}

void put_u32(std::vector<uint8_t>& out, uint32_t value) {
    Encoder(out).write_number(value);
}

}  // namespace

// No bounds check: kind must be one of the seven enumerators.
std::string_view kind_tag(MessageKind kind) {
    return kind_tags[static_cast<std::size_t>(kind)];
}

MessageHeader parse_header(std::span<const uint8_t> bytes) {
    if (bytes.size() < header_size) {
        throw StatusError(status::BadDecodingError, "message header truncated");
    }
    // Reads the first three bytes as the tag, then byte 3 as the chunk type and bytes 4 to 7 as
    // the size.
    std::string_view tag(reinterpret_cast<const char*>(bytes.data()), 3);
    auto found = std::find(kind_tags.begin(), kind_tags.end(), tag);
    if (found == kind_tags.end()) {
        throw StatusError(status::BadTcpMessageTypeInvalid, "unknown message type");
    }
    MessageHeader header;
    header.kind = static_cast<MessageKind>(found - kind_tags.begin());
    header.chunk_type = static_cast<char>(bytes[3]);
    // 'F' is allowed for every kind, while 'C' and 'A' are allowed only for MSG, so "OPNC" or
    // "HELA" is rejected.
    bool chunk_type_valid =
        header.chunk_type == 'F' || (header.kind == MessageKind::Message &&
                                     (header.chunk_type == 'C' || header.chunk_type == 'A'));
    if (!chunk_type_valid) {
        throw StatusError(status::BadTcpMessageTypeInvalid, "invalid chunk type");
    }
    std::memcpy(&header.message_size, bytes.data() + 4, 4);
    // Only the lower bound is checked here; read_chunk compares the size with the real chunk
    // length.
    if (header.message_size < header_size) {
        throw StatusError(status::BadTcpMessageTooLarge, "message size below header size");
    }
    return header;
}

Negotiated negotiate_as_server(const HelloMessage& hello, const ChannelLimits& own) {
    // Rejects a Hello whose buffers are smaller than min_buffer_size or whose endpoint URL is
    // longer than 4096 bytes, before any limit is computed.
    if (hello.receive_buffer_size < min_buffer_size || hello.send_buffer_size < min_buffer_size) {
        throw StatusError(status::BadTcpNotEnoughResources,
                          "Hello offers buffers smaller than 8192 bytes");
    }
    if (hello.endpoint_url.size() > 4096) {
        throw StatusError(status::BadTcpEndpointUrlInvalid, "endpoint URL longer than 4096");
    }
    Negotiated result;
    result.limits = own;
    // We never send chunks larger than the client can receive, nor receive larger than we offer.
    result.limits.send_chunk_size = std::min(own.send_chunk_size, hello.receive_buffer_size);
    result.limits.receive_chunk_size = std::min(own.receive_chunk_size, hello.send_buffer_size);
    // The client's receive limits become our send limits unchanged, so a zero from the client
    // means no limit in write_message.
    result.limits.max_send_message_size = hello.max_message_size;
    result.limits.max_send_chunk_count = hello.max_chunk_count;
    result.acknowledge.protocol_version = 0;
    // The Acknowledge is written from the server's side: it reports the already reduced chunk
    // sizes, e.g. own send_chunk_size 65536 and Hello receive_buffer_size 8192 give
    // send_buffer_size 8192.
    result.acknowledge.receive_buffer_size = result.limits.receive_chunk_size;
    result.acknowledge.send_buffer_size = result.limits.send_chunk_size;
    result.acknowledge.max_message_size = own.max_receive_message_size;
    result.acknowledge.max_chunk_count = own.max_receive_chunk_count;
    return result;
}

ChannelLimits limits_from_acknowledge(const HelloMessage& hello, const AcknowledgeMessage& ack) {
    if (ack.receive_buffer_size < min_buffer_size || ack.send_buffer_size < min_buffer_size) {
        throw StatusError(status::BadTcpNotEnoughResources,
                          "Acknowledge grants buffers smaller than 8192 bytes");
    }
    ChannelLimits limits;
    // Each direction takes the smaller of what the Hello offered and what the Acknowledge granted.
    limits.send_chunk_size = std::min(hello.send_buffer_size, ack.receive_buffer_size);
    limits.receive_chunk_size = std::min(hello.receive_buffer_size, ack.send_buffer_size);
    limits.max_send_message_size = ack.max_message_size;
    limits.max_send_chunk_count = ack.max_chunk_count;
    // A zero in the Hello means no limit was requested, so the field keeps the default that
    // ChannelLimits gives it.
    limits.max_receive_message_size =
        hello.max_message_size == 0 ? limits.max_receive_message_size : hello.max_message_size;
    limits.max_receive_chunk_count =
        hello.max_chunk_count == 0 ? limits.max_receive_chunk_count : hello.max_chunk_count;
    return limits;
}

uint32_t SecureChannel::next_sequence_number() {
    // After last_sequence_before_wrap the counter restarts at 1, e.g. 4294966271 is followed by 1;
    // below that it just adds one.
    send_sequence_ = send_sequence_ >= last_sequence_before_wrap ? 1 : send_sequence_ + 1;
    return send_sequence_;
}

void SecureChannel::check_sequence_number(uint32_t received) {
    // The first received number is accepted as-is; after that only last + 1 passes, or any value
    // below 1024 once last has reached the wrap threshold.
    if (last_received_sequence_) {
        uint32_t last = *last_received_sequence_;
        bool wrapped = last >= last_sequence_before_wrap && received < 1024;
        if (received != last + 1 && !wrapped) {
            throw StatusError(status::BadSequenceNumberInvalid, "sequence number out of order");
        }
    }
    last_received_sequence_ = received;
}

void SecureChannel::write_message(MessageKind kind, uint32_t request_id,
                                  std::span<const uint8_t> body, std::vector<uint8_t>& out,
                                  StatusCode too_large_status) {
    // Per-chunk overhead: message header, channel id, security header and sequence header.
    std::size_t overhead = header_size + 4 + security_header_size(kind) + sequence_header_size;
    std::size_t capacity = limits_.send_chunk_size - overhead;
    // Rounds up and never goes below one chunk, so an empty body still sends one 'F' chunk; e.g.
    // capacity 8000 and a 16001-byte body give 3 chunks, the last carrying 1 byte.
    std::size_t chunks = std::max<std::size_t>(1, (body.size() + capacity - 1) / capacity);
    // A zero limit means unlimited. Both limits are checked before anything is appended, so out is
    // unchanged when this throws.
    if ((limits_.max_send_chunk_count != 0 && chunks > limits_.max_send_chunk_count) ||
        (limits_.max_send_message_size != 0 && body.size() > limits_.max_send_message_size)) {
        throw StatusError(too_large_status, "message exceeds the peer's limits");
    }
    out.reserve(out.size() + body.size() + chunks * overhead);
    auto tag = kind_tag(kind);
    for (std::size_t i = 0; i < chunks; ++i) {
        auto part = body.subspan(i * capacity, std::min(capacity, body.size() - i * capacity));
        out.insert(out.end(), tag.begin(), tag.end());
        out.push_back(i + 1 == chunks ? 'F' : 'C');
        // The size field counts the whole chunk, header included.
        put_u32(out, static_cast<uint32_t>(overhead + part.size()));
        put_u32(out, channel_id);
        if (kind == MessageKind::Open) {
            Encoder e(out);
            encode(e, std::string(security_policy_none));
            e.write_number<int32_t>(-1);
            e.write_number<int32_t>(-1);
        } else {
            put_u32(out, token_id);
        }
        // Each chunk takes its own sequence number, while every chunk of the message repeats the
        // same request id.
        put_u32(out, next_sequence_number());
        put_u32(out, request_id);
        out.insert(out.end(), part.begin(), part.end());
    }
}

void SecureChannel::write_abort(uint32_t request_id, const ErrorMessage& error,
                                std::vector<uint8_t>& out) {
    auto start = out.size();
    auto tag = kind_tag(MessageKind::Message);
    out.insert(out.end(), tag.begin(), tag.end());
    out.push_back('A');
    // Placeholder size, patched once the encoded error's length is known.
    put_u32(out, 0);
    put_u32(out, channel_id);
    put_u32(out, token_id);
    put_u32(out, next_sequence_number());
    put_u32(out, request_id);
    Encoder e(out);
    encode(e, error);
    auto size = static_cast<uint32_t>(out.size() - start);
    // Overwrites the placeholder at offset 4 from this chunk's start, using the same raw byte copy
    // that parse_header uses to read it.
    std::memcpy(out.data() + start + 4, &size, 4);
}

std::optional<ReceivedMessage> SecureChannel::read_chunk(std::span<const uint8_t> chunk) {
    auto header = parse_header(chunk);
    // The span must hold exactly one chunk, no more and no less.
    if (header.message_size != chunk.size()) {
        throw StatusError(status::BadDecodingError, "chunk size does not match its header");
    }
    if (header.kind != MessageKind::Open && header.kind != MessageKind::Close &&
        header.kind != MessageKind::Message) {
        throw StatusError(status::BadTcpMessageTypeInvalid, "not a secure channel message");
    }
    if (chunk.size() > limits_.receive_chunk_size) {
        throw StatusError(status::BadTcpMessageTooLarge, "chunk larger than the receive buffer");
    }
    Decoder d(chunk.subspan(header_size));
    auto received_channel = d.read_number<uint32_t>();
    if (header.kind == MessageKind::Open) {
        std::string policy;
        ByteString certificate;
        ByteString thumbprint;
        decode(d, policy);
        decode(d, certificate);
        decode(d, thumbprint);
        if (policy != security_policy_none) {
            throw StatusError(status::BadSecurityPolicyRejected, "only policy None is supported");
        }
        // For Open, a zero channel id on either side matches anything, so the first Open before an
        // id is assigned passes.
        if (channel_id != 0 && received_channel != 0 && received_channel != channel_id) {
            throw StatusError(status::BadTcpSecureChannelUnknown, "unknown secure channel");
        }
    } else {
        if (received_channel != channel_id) {
            throw StatusError(status::BadTcpSecureChannelUnknown, "unknown secure channel");
        }
        auto received_token = d.read_number<uint32_t>();
        // Chunks under the previous token are still accepted alongside the current token.
        if (received_token != token_id && received_token != previous_token_id) {
            throw StatusError(status::BadSecureChannelTokenUnknown, "unknown security token");
        }
    }
    // The sequence is checked before abort handling, so an aborted chunk also advances
    // last_received_sequence_.
    check_sequence_number(d.read_number<uint32_t>());
    auto request_id = d.read_number<uint32_t>();
    auto payload = d.take(d.remaining());

    // An abort discards any partial message whatever its request id and returns an empty body with
    // the decoded error.
    if (header.chunk_type == 'A') {
        partial_.reset();
        partial_chunks_ = 0;
        ReceivedMessage aborted{header.kind, request_id, {}, std::nullopt};
        aborted.abort = decode_from_bytes<ErrorMessage>(payload);
        return aborted;
    }
    // While a message is pending, every following chunk must carry the same request id and kind.
    if (partial_ && (partial_->request_id != request_id || partial_->kind != header.kind)) {
        throw StatusError(status::BadDecodingError, "chunks of two messages interleaved");
    }
    if (!partial_) {
        partial_.emplace(ReceivedMessage{header.kind, request_id, {}, std::nullopt});
        partial_chunks_ = 0;
    }
    ++partial_chunks_;
    // When a limit is exceeded, the partial message is dropped; partial_chunks_ restarts when the
    // next message begins.
    if ((limits_.max_receive_chunk_count != 0 &&
         partial_chunks_ > limits_.max_receive_chunk_count) ||
        (limits_.max_receive_message_size != 0 &&
         partial_->body.size() + payload.size() > limits_.max_receive_message_size)) {
        partial_.reset();
        throw StatusError(status::BadTcpMessageTooLarge, "message exceeds the receive limits");
    }
    partial_->body.insert(partial_->body.end(), payload.begin(), payload.end());
    // Intermediate chunk: keep accumulating and report nothing yet.
    if (header.chunk_type == 'C') {
        return std::nullopt;
    }
    auto complete = std::move(partial_);
    // Moving from the optional leaves it engaged, so it is reset explicitly before the next chunk
    // starts a new message.
    partial_.reset();
    return complete;
}

EndpointAddress parse_endpoint_url(std::string_view url) {
    constexpr std::string_view scheme = "opc.tcp://";
    auto invalid = [&] {
        return StatusError(status::BadTcpEndpointUrlInvalid,
                           "invalid endpoint URL \"" + std::string(url) + "\"");
    };
    // The scheme is matched case-insensitively by lowercasing only the URL's characters, and
    // something must follow it.
    if (url.size() <= scheme.size() ||
        !std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        })) {
        throw invalid();
    }
    auto rest = url.substr(scheme.size());
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    EndpointAddress address;
    // The path keeps its leading slash and is empty when there is none.
    address.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
    std::string_view port_text;
    // A bracketed host has its brackets stripped, and only ":port" may follow the closing bracket.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            throw invalid();
        address.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                throw invalid();
            port_text = after.substr(1);
        }
    } else {
        auto colon = authority.rfind(':');
        address.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos)
            port_text = authority.substr(colon + 1);
    }
    if (address.host.empty())
        throw invalid();
    // An empty port, as in "h:", leaves address.port at its default. Otherwise the whole text must
    // parse into the port's type, with no trailing characters and a nonzero value.
    if (!port_text.empty()) {
        auto [end, error] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), address.port);
        if (error != std::errc() || end != port_text.data() + port_text.size() ||
            address.port == 0) {
            throw invalid();
        }
    }
    return address;
}

}  // namespace opcua::tcp
