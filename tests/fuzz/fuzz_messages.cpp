// Every service message decoder, selected by the type id in front of the body as the server and
// client select it. A message that decodes must re-encode to bytes that decode to the same
// bytes again: the single field description keeps encoder and decoder in step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "opcua/messages.hpp"
#include "opcua/print.hpp"

namespace {

using namespace opcua;

template <class T>
void check(std::span<const uint8_t> body) {
    DecodeLimits limits;
    limits.max_array_length = 100'000;
    Decoder d(body, limits);
    T message{};
    decode(d, message);
    auto bytes = encode_to_bytes(message);
    auto again = encode_to_bytes(decode_from_bytes<T>(bytes, limits));
    if (bytes != again)
        std::abort();
    (void)to_text(message).size();
}

template <class... T>
bool decode_by_id(uint32_t id, std::span<const uint8_t> body, TypeList<T...>) {
    return ((id == T::binary_encoding_id ? (check<T>(body), true) : false) || ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::span<const uint8_t> input(data, size);
    try {
        Decoder d(input);
        auto id = decode_message_type(d);
        decode_by_id(id, input.subspan(d.position()), ServiceMessages{});
    } catch (const DecodeError&) {
    }
    return 0;
}
