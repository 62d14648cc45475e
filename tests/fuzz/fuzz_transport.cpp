// The message header, Hello/Acknowledge/Error bodies and the chunk layer, fed a byte stream as a
// peer would send it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "opcua/transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace opcua;
    std::span<const uint8_t> stream(data, size);
    tcp::ChannelLimits limits;
    limits.receive_chunk_size = 8192;
    limits.max_receive_chunk_count = 8;
    limits.max_receive_message_size = 32768;
    tcp::SecureChannel channel(limits);
    channel.channel_id = 1;
    channel.token_id = 1;
    try {
        while (stream.size() >= tcp::header_size) {
            auto header = tcp::parse_header(stream);
            if (header.message_size > stream.size())
                return 0;
            auto chunk = stream.first(header.message_size);
            stream = stream.subspan(header.message_size);
            switch (header.kind) {
                case tcp::MessageKind::Hello: {
                    auto hello = tcp::read_transport_message<tcp::HelloMessage>(chunk);
                    tcp::negotiate_as_server(hello, limits);
                    break;
                }
                case tcp::MessageKind::Acknowledge:
                    tcp::read_transport_message<tcp::AcknowledgeMessage>(chunk);
                    break;
                case tcp::MessageKind::Error:
                    tcp::read_transport_message<tcp::ErrorMessage>(chunk);
                    break;
                default:
                    if (auto message = channel.read_chunk(chunk)) {
                        Decoder d(message->body);
                        decode_message_type(d);
                    }
            }
        }
    } catch (const StatusError&) {
        // Refusing malformed input is the expected outcome.
    }
    return 0;
}
