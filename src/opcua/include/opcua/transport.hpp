#pragma once
// OPC UA over TCP: the 8-byte message header, Hello/Acknowledge/Error, the secure-channel chunk
// layer for security policy None (chunking, assembly, sequence numbers, token and channel ids),
// and blocking POSIX sockets. The same SecureChannel class serves both ends of a connection.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/descriptor.hpp"
#include "opcua/binary.hpp"
#include "opcua/status.hpp"

namespace opcua::tcp {

inline constexpr std::size_t header_size = 8;
// Neither end may offer buffers smaller than this.
inline constexpr uint32_t min_buffer_size = 8192;
inline constexpr std::string_view security_policy_none =
    "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr std::string_view transport_profile_binary =
    "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

enum class MessageKind : uint8_t { Hello, Acknowledge, Error, ReverseHello, Open, Close, Message };

struct MessageHeader {
    MessageKind kind = MessageKind::Message;
    char chunk_type = 'F';  // 'F' final, 'C' intermediate, 'A' abort
    uint32_t message_size = 0;
};

// Parses the first 8 bytes of a message; unknown message or chunk types throw StatusError
// (BadTcpMessageTypeInvalid).
MessageHeader parse_header(std::span<const uint8_t> bytes);
std::string_view kind_tag(MessageKind kind);  // "HEL", "MSG", ...

struct HelloMessage {
    static constexpr std::string_view type_name = "Hello";
    uint32_t protocol_version = 0;
    uint32_t receive_buffer_size = 65535;
    uint32_t send_buffer_size = 65535;
    uint32_t max_message_size = 0;  // 0: no limit
    uint32_t max_chunk_count = 0;   // 0: no limit
    std::string endpoint_url{};
};
template <class V>
void fields(V& v, HelloMessage& s) {
    v("ProtocolVersion", s.protocol_version);
    v("ReceiveBufferSize", s.receive_buffer_size);
    v("SendBufferSize", s.send_buffer_size);
    v("MaxMessageSize", s.max_message_size);
    v("MaxChunkCount", s.max_chunk_count);
    v("EndpointUrl", s.endpoint_url);
}

struct AcknowledgeMessage {
    static constexpr std::string_view type_name = "Acknowledge";
    uint32_t protocol_version = 0;
    uint32_t receive_buffer_size = 65535;
    uint32_t send_buffer_size = 65535;
    uint32_t max_message_size = 0;
    uint32_t max_chunk_count = 0;
};
template <class V>
void fields(V& v, AcknowledgeMessage& s) {
    v("ProtocolVersion", s.protocol_version);
    v("ReceiveBufferSize", s.receive_buffer_size);
    v("SendBufferSize", s.send_buffer_size);
    v("MaxMessageSize", s.max_message_size);
    v("MaxChunkCount", s.max_chunk_count);
}

struct ErrorMessage {
    static constexpr std::string_view type_name = "Error";
    StatusCode error{};
    std::string reason{};
};
template <class V>
void fields(V& v, ErrorMessage& s) {
    v("Error", s.error);
    v("Reason", s.reason);
}

// Appends a HEL, ACK or ERR message (header and body) to `out`.
template <Described T>
void write_transport_message(std::vector<uint8_t>& out, MessageKind kind, const T& body) {
    auto start = out.size();
    out.resize(start + header_size);
    Encoder e(out);
    encode(e, body);
    auto size = static_cast<uint32_t>(out.size() - start);
    auto tag = kind_tag(kind);
    std::copy(tag.begin(), tag.end(), out.begin() + std::ptrdiff_t(start));
    out[start + 3] = 'F';
    std::memcpy(out.data() + start + 4, &size, 4);
}

// The body of a HEL, ACK or ERR message (the bytes after the header).
template <Described T>
T read_transport_message(std::span<const uint8_t> whole_message) {
    return decode_from_bytes<T>(whole_message.subspan(header_size));
}

// What one end may send: sized to the peer's receive buffer and message limits.
struct ChannelLimits {
    uint32_t send_chunk_size = 65535;     // the peer's receive buffer size
    uint32_t max_send_message_size = 0;   // the peer's max message size, 0: no limit
    uint32_t max_send_chunk_count = 0;    // the peer's max chunk count, 0: no limit
    uint32_t receive_chunk_size = 65535;  // our receive buffer size
    uint32_t max_receive_message_size = 16u * 1024u * 1024u;
    uint32_t max_receive_chunk_count = 4096;
};

// The limits a server grants after a Hello; throws StatusError when the Hello is unacceptable
// (protocol version, buffers below 8192 bytes).
struct Negotiated {
    AcknowledgeMessage acknowledge{};
    ChannelLimits limits{};
};
Negotiated negotiate_as_server(const HelloMessage& hello, const ChannelLimits& own);
// The client's limits from the server's Acknowledge and the Hello it sent.
ChannelLimits limits_from_acknowledge(const HelloMessage& hello, const AcknowledgeMessage& ack);

struct ReceivedMessage {
    MessageKind kind = MessageKind::Message;
    uint32_t request_id = 0;
    std::vector<uint8_t> body;  // type NodeId + structure
    // Set when the peer aborted the message with an 'A' chunk (body is then empty).
    std::optional<ErrorMessage> abort{};
};

// One end of a secure channel with security policy None.
class SecureChannel {
  public:
    explicit SecureChannel(ChannelLimits limits = {}) : limits_(limits) {}

    void set_limits(const ChannelLimits& limits) { limits_ = limits; }
    const ChannelLimits& limits() const { return limits_; }

    uint32_t channel_id = 0;
    uint32_t token_id = 0;
    uint32_t previous_token_id = 0;  // still accepted until the peer uses the new one

    // Appends `body` (type NodeId + structure) as chunks of an OPN, MSG or CLO message.
    // A message beyond the peer's limits throws StatusError(too_large_status) and appends nothing.
    void write_message(MessageKind kind, uint32_t request_id, std::span<const uint8_t> body,
                       std::vector<uint8_t>& out, StatusCode too_large_status);
    // Appends an abort chunk for `request_id` with the error and reason.
    void write_abort(uint32_t request_id, const ErrorMessage& error, std::vector<uint8_t>& out);

    // Takes one received chunk (header included). Returns the whole message after its final
    // chunk. Protocol violations throw StatusError with the status to put in the Error message.
    std::optional<ReceivedMessage> read_chunk(std::span<const uint8_t> chunk);

  private:
    uint32_t next_sequence_number();
    void check_sequence_number(uint32_t received);

    ChannelLimits limits_{};
    uint32_t send_sequence_ = 0;
    std::optional<uint32_t> last_received_sequence_;
    std::optional<ReceivedMessage> partial_{};
    uint32_t partial_chunks_ = 0;
};

// ---- Sockets --------------------------------------------------------------------------------

struct EndpointAddress {
    std::string host{};
    uint16_t port = 4840;
    std::string path{};
};
// "opc.tcp://host:port/path"; throws StatusError(BadTcpEndpointUrlInvalid) when malformed.
EndpointAddress parse_endpoint_url(std::string_view url);

class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    explicit Socket(net::Descriptor fd) : fd_(std::move(fd)) {}

    // Connects within `timeout`; throws StatusError(BadCommunicationError) on failure.
    static Socket connect(const std::string& host, uint16_t port,
                          std::chrono::milliseconds timeout);

    bool is_open() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    // Throws StatusError(BadConnectionClosed) when the peer is gone.
    void send_all(std::span<const uint8_t> bytes);
    // False on orderly close before the first byte; throws when the peer leaves mid-way.
    bool receive_exact(uint8_t* out, std::size_t size);
    // Wakes a thread blocked in receive on this socket; the owner still closes it.
    void shutdown();
    void close();
    // Applies SO_RCVTIMEO; a receive that times out throws StatusError(BadTimeout).
    void set_receive_timeout(std::chrono::milliseconds timeout);
    // Applies SO_SNDTIMEO: a peer that stops reading cannot block a sender forever.
    void set_send_timeout(std::chrono::milliseconds timeout);
    // Until cleared with nullopt, a receive that has not got its bytes by `deadline` throws
    // StatusError(BadTimeout), however steadily the peer trickles them in.
    void set_receive_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
        receive_deadline_ = deadline;
    }

  private:
    void wait_until_readable() const;

    net::Descriptor fd_;
    std::optional<std::chrono::steady_clock::time_point> receive_deadline_;
};

// Reads one whole message or chunk into `chunk` (header included). False when the peer closed
// the connection between messages. A size field below the header size or above
// `max_chunk_size` throws StatusError(BadTcpMessageTooLarge), an unknown type
// StatusError(BadTcpMessageTypeInvalid).
bool read_chunk(Socket& socket, std::vector<uint8_t>& chunk, uint32_t max_chunk_size);

class Listener {
  public:
    // Binds and listens; port 0 picks a free port. Throws StatusError on failure.
    Listener(const std::string& host, uint16_t port);
    uint16_t port() const { return port_; }
    // Blocks until a connection arrives; nullopt once close() was called. A failed accept()
    // (no descriptors or memory left) gives nullopt too, with its errno in `failure` (which is
    // 0 after close()): the listener stays usable and a later call may well succeed. Nothing is
    // thrown, as a process without descriptors may not be able to do much more than wait.
    std::optional<Socket> accept(int* failure = nullptr);
    void close();

  private:
    Socket socket_{};
    uint16_t port_ = 0;
    std::atomic<bool> closed_{false};
};

}  // namespace opcua::tcp
