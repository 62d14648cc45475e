#pragma once
// Between OPC UA values and the library's own: the value of a subscribed item as the caller sees
// it, a real converted to a node's data type for a write, and data type ids as ZEB_DATATYPE.
#include <cstdint>
#include <optional>

#include "opcua/types.hpp"
#include "zeb/zeb_library.hpp"

namespace zeb {

// The caller's view of a value: reals, integers and truth values as they are, everything else
// as text.
ZEB_VARIANT to_zeb_variant(const opcua::Variant& value);

// A server time stamp as the caller sees it; none for the zero time stamp, which means "not sent".
std::optional<ZEB_TIME> to_zeb_time(const opcua::DateTime& time);

// The real converted to the built-in type, or the status that refuses it: BadTypeMismatch when the
// real is not a number the type can hold exactly (2.5 for an integer, NaN for an integer), or
// BadOutOfRange when it is whole but outside the type's range.
struct Converted {
    std::optional<opcua::Variant> value;
    opcua::StatusCode status;
};
Converted convert_real(double x, opcua::BuiltinType type);

// The built-in type a namespace-0 data type id stands for, when it is a built-in type or one of the
// well-known subtypes; nullopt for anything that needs the server's type hierarchy.
std::optional<ZEB_DATATYPE> well_known_data_type(const opcua::NodeId& data_type);

}  // namespace zeb
