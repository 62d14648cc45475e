#pragma once
// A minimal client speaking the protocol directly over the stack's codec and transport, so that
// server tests can send exactly the bytes they mean, well-formed or not.
#include <chrono>
#include <optional>
#include <string>

#include "opcua/messages.hpp"
#include "opcua/transport.hpp"

namespace opcua::testing {

class RawClient {
  public:
    // Connects to 127.0.0.1:port; nothing is sent yet.
    explicit RawClient(uint16_t port);
    // Takes over a socket the test has already connected.
    explicit RawClient(tcp::Socket connected);

    void send_bytes(const std::vector<uint8_t>& bytes) { socket.send_all(bytes); }
    void hello(tcp::HelloMessage hello = {});
    void open_channel();
    // hello + open_channel + CreateSession + ActivateSession (anonymous).
    void connect_session(double timeout_ms = 60'000);

    // Sends a request with the session's token and returns its request id.
    template <Encodable Request>
    uint32_t send(Request request) {
        request.request_header.authentication_token = authentication_token;
        request.request_header.request_handle = ++request_handle;
        std::vector<uint8_t> body;
        Encoder e(body);
        encode_message(e, request);
        std::vector<uint8_t> out;
        channel.write_message(tcp::MessageKind::Message, ++request_id, body, out,
                              status::BadRequestTooLarge);
        socket.send_all(out);
        return request_id;
    }

    // The next whole message; an ERR message throws StatusError with its status.
    tcp::ReceivedMessage receive();

    // Decodes a response; a ServiceFault throws StatusError with its service result.
    template <Encodable Response>
    static Response decode_response(const tcp::ReceivedMessage& message) {
        Decoder d(message.body);
        auto type = decode_message_type(d);
        if (type == ServiceFault::binary_encoding_id) {
            ServiceFault fault;
            decode(d, fault);
            throw StatusError(fault.response_header.service_result, "ServiceFault");
        }
        if (type != Response::binary_encoding_id) {
            throw StatusError(status::BadUnknownResponse, "unexpected response type");
        }
        Response response;
        decode(d, response);
        return response;
    }

    template <Encodable Response, Encodable Request>
    Response call(Request request) {
        auto id = send(std::move(request));
        auto message = receive();
        if (message.request_id != id)
            throw StatusError(status::BadUnknownResponse, "wrong id");
        return decode_response<Response>(message);
    }

    // The Error message that closed the connection (nullopt when it closed without one), and
    // whether the server then closed the socket.
    std::optional<tcp::ErrorMessage> read_error();
    bool closed_by_server();

    tcp::Socket socket;
    tcp::SecureChannel channel;
    tcp::ChannelLimits limits;
    NodeId authentication_token;
    uint32_t request_id = 0;
    uint32_t request_handle = 0;
};

}  // namespace opcua::testing
