/*
 * Maps a service message's binary encoding id to its type name. The table is built at compile time
 * from every type in ServiceMessages and sorted by id, so a lookup is a binary search with no
 * runtime setup.
 */
#include "opcua/messages.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace opcua {
namespace {

struct NamedMessage {
    uint32_t binary_encoding_id;
    std::string_view name;
};

template <class... T>
constexpr auto make_message_names(TypeList<T...>) {
    auto names = std::array<NamedMessage, sizeof...(T)>{
        NamedMessage{T::binary_encoding_id, T::type_name}...};
    // Sorting by id is what lets message_type_name use lower_bound; an unsorted table would make
    // lookups miss names that are present.
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
        return a.binary_encoding_id < b.binary_encoding_id;
    });
    return names;
}

constexpr auto message_names = make_message_names(ServiceMessages{});

}  // namespace

std::string_view message_type_name(uint32_t binary_encoding_id) {
    auto found = std::lower_bound(
        message_names.begin(), message_names.end(), binary_encoding_id,
        [](const NamedMessage& entry, uint32_t id) { return entry.binary_encoding_id < id; });
    // An id not in the table, whether past the last entry or falling between two, gives an empty
    // view rather than a name.
    if (found == message_names.end() || found->binary_encoding_id != binary_encoding_id) {
        return {};
    }
    return found->name;
}

}  // namespace opcua
