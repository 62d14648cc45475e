#include "raw_client.hpp"

namespace opcua::testing {

RawClient::RawClient(uint16_t port)
    : RawClient(tcp::Socket::connect("127.0.0.1", port, std::chrono::seconds(2))) {}

RawClient::RawClient(tcp::Socket connected) : socket(std::move(connected)) {
    socket.set_receive_timeout(std::chrono::seconds(5));
}

void RawClient::hello(tcp::HelloMessage message) {
    message.endpoint_url = "opc.tcp://127.0.0.1";
    std::vector<uint8_t> bytes;
    tcp::write_transport_message(bytes, tcp::MessageKind::Hello, message);
    socket.send_all(bytes);
    std::vector<uint8_t> chunk;
    if (!tcp::read_chunk(socket, chunk, 1u << 20)) {
        throw StatusError(status::BadConnectionClosed, "closed after Hello");
    }
    auto header = tcp::parse_header(chunk);
    if (header.kind == tcp::MessageKind::Error) {
        auto error = tcp::read_transport_message<tcp::ErrorMessage>(chunk);
        throw StatusError(error.error, error.reason);
    }
    limits = tcp::limits_from_acknowledge(
        message, tcp::read_transport_message<tcp::AcknowledgeMessage>(chunk));
    channel.set_limits(limits);
}

void RawClient::open_channel() {
    OpenSecureChannelRequest request;
    request.requested_lifetime = 60'000;
    std::vector<uint8_t> body;
    Encoder e(body);
    encode_message(e, request);
    std::vector<uint8_t> out;
    channel.write_message(tcp::MessageKind::Open, ++request_id, body, out,
                          status::BadRequestTooLarge);
    socket.send_all(out);
    auto response = decode_response<OpenSecureChannelResponse>(receive());
    channel.channel_id = response.security_token.channel_id;
    channel.token_id = response.security_token.token_id;
}

void RawClient::connect_session(double timeout_ms) {
    hello();
    open_channel();
    CreateSessionRequest create;
    create.requested_session_timeout = timeout_ms;
    auto session = call<CreateSessionResponse>(create);
    authentication_token = session.authentication_token;
    ActivateSessionRequest activate;
    activate.user_identity_token = to_extension_object(AnonymousIdentityToken{"anonymous"});
    call<ActivateSessionResponse>(activate);
}

tcp::ReceivedMessage RawClient::receive() {
    std::vector<uint8_t> chunk;
    while (true) {
        if (!tcp::read_chunk(socket, chunk, limits.receive_chunk_size)) {
            throw StatusError(status::BadConnectionClosed, "server closed the connection");
        }
        if (tcp::parse_header(chunk).kind == tcp::MessageKind::Error) {
            auto error = tcp::read_transport_message<tcp::ErrorMessage>(chunk);
            throw StatusError(error.error, error.reason);
        }
        if (auto message = channel.read_chunk(chunk))
            return std::move(*message);
    }
}

std::optional<tcp::ErrorMessage> RawClient::read_error() {
    std::vector<uint8_t> chunk;
    try {
        if (!tcp::read_chunk(socket, chunk, 1u << 20))
            return std::nullopt;
    } catch (const StatusError&) {
        return std::nullopt;
    }
    if (tcp::parse_header(chunk).kind != tcp::MessageKind::Error)
        return std::nullopt;
    return tcp::read_transport_message<tcp::ErrorMessage>(chunk);
}

bool RawClient::closed_by_server() {
    uint8_t byte;
    try {
        return !socket.receive_exact(&byte, 1);
    } catch (const StatusError& error) {
        return error.status() == status::BadConnectionClosed;
    }
}

}  // namespace opcua::testing
