#pragma once
// The framing fuzz_session reads and seeds writes: requests one after another, each a selector
// byte (an index into session_request_ids(), modulo its size), a two-byte little-endian length
// and that many bytes of the request's fields after its request header.
#include <string_view>
#include <vector>

#include "opcua/binary.hpp"
#include "opcua/messages.hpp"

namespace opcua::fuzzing {

// The binary encoding ids of every request message, in the order ServiceMessages lists them.
inline const std::vector<uint32_t>& session_request_ids() {
    static const auto ids = []<class... T>(TypeList<T...>) {
        std::vector<uint32_t> found;
        auto add = [&](std::string_view name, uint32_t id) {
            if (name.ends_with("Request"))
                found.push_back(id);
        };
        (add(T::type_name, T::binary_encoding_id), ...);
        return found;
    }(ServiceMessages{});
    return ids;
}

// One request in the framing above.
template <Encodable Request>
void append_session_request(std::vector<uint8_t>& out, const Request& request) {
    const auto& ids = session_request_ids();
    uint8_t selector = 0;
    while (ids.at(selector) != Request::binary_encoding_id)
        ++selector;
    auto whole = encode_to_bytes(request);
    auto header_size = encode_to_bytes(request.request_header).size();
    auto length = whole.size() - header_size;
    out.push_back(selector);
    out.push_back(uint8_t(length));
    out.push_back(uint8_t(length >> 8));
    out.insert(out.end(), whole.begin() + std::ptrdiff_t(header_size), whole.end());
}

}  // namespace opcua::fuzzing
