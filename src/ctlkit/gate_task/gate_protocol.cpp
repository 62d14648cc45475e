/*
 * Turns each Message alternative into one line of JSON and parses such lines back, checking every
 * field's presence, type and range before any struct is built. encode first checks the version
 * against the message: a registration must match version_of, and state messages need
 * state_protocol_version. It then serializes through the to_json overloads, stamps "v" and appends
 * the newline. decode parses, checks "v", then dispatches on "type" to decode_* helpers that throw
 * ProtocolError at the first fault. type_names is indexed in step with the Message variant, and
 * LineBuffer cuts a received byte stream into the lines decode takes.
 */
#include "ctlkit/gate_protocol.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <type_traits>
#include <unordered_set>

namespace ctlkit::gate {

using nlohmann::json;

// JSON has no NaN or infinity; a model may still produce them, and the client must see them.
json encode_value(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "Infinity" : "-Infinity";
    }
    // Finite values stay plain JSON numbers; only the three non-finite cases become strings, e.g.
    // 1.5 stays 1.5 while negative infinity becomes "-Infinity".
    return value;
}

// Any JSON number (integer, unsigned or floating) is converted to double. Only the three exact
// strings are accepted, so "nan", "inf" or any other text, and every other JSON type, throw
// ProtocolError naming field.
double decode_value(const json& value, const char* field) {
    if (value.is_number()) {
        return value.get<double>();
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text == "NaN") {
            return std::numeric_limits<double>::quiet_NaN();
        }
        if (text == "Infinity") {
            return std::numeric_limits<double>::infinity();
        }
        if (text == "-Infinity") {
            return -std::numeric_limits<double>::infinity();
        }
    }
    throw ProtocolError(std::string("\"") + field + "\" holds a value that is not a number");
}

namespace {

// The order must match the Message alternatives, because type_name indexes this array by variant
// index; the static_assert below checks only the count, not the order.
constexpr const char* type_names[] = {"register",     "registered",  "refused",     "step",
                                      "data",         "save_state",  "saved_state", "load_state",
                                      "loaded_state", "state_failed"};
static_assert(std::size(type_names) == std::variant_size_v<Message>);
// The messages of version 3 close the list, from SaveState on.
constexpr std::size_t first_state_type = 5;
// Pins index 5 to SaveState, so is_state_message and decode's search of the array's tail both
// treat the last five alternatives as the state messages.
static_assert(std::is_same_v<std::variant_alternative_t<first_state_type, Message>, SaveState>);

bool is_state_message(const Message& message) {
    return message.index() >= first_state_type;
}

json encode_values(const std::vector<double>& values) {
    json array = json::array();
    for (double value : values) {
        array.push_back(encode_value(value));
    }
    return array;
}

// An integer request also accepts number_unsigned because the parser stores a non-negative integer
// such as "count": 7 as unsigned, which would otherwise fail the exact type test. A missing member
// and a wrong type each throw ProtocolError naming the field.
const json& field(const json& object, const char* name, json::value_t type) {
    auto found = object.find(name);
    if (found == object.end()) {
        throw ProtocolError(std::string("missing field \"") + name + "\"");
    }
    bool matches = found->type() == type ||
                   (type == json::value_t::number_integer && found->is_number_unsigned());
    if (!matches) {
        throw ProtocolError(std::string("field \"") + name + "\" has the wrong type");
    }
    return *found;
}

const std::string& text_field(const json& object, const char* name) {
    // The returned reference points into object and is valid only while that JSON value lives.
    return field(object, name, json::value_t::string).get_ref<const std::string&>();
}

// An empty array gives an empty vector; each element goes through decode_value, so "NaN" and the
// infinity strings are accepted and errors name "values".
std::vector<double> decode_values(const json& object) {
    const json& array = field(object, "values", json::value_t::array);
    std::vector<double> values;
    values.reserve(array.size());
    for (const json& value : array) {
        values.push_back(decode_value(value, "values"));
    }
    return values;
}

// A list of distinct, non-empty tag names.
std::vector<std::string> decode_tags(const json& object, const char* name) {
    std::vector<std::string> tags;
    std::unordered_set<std::string> seen;
    for (const json& tag : field(object, name, json::value_t::array)) {
        // Rejects non-strings and the empty string alike, before the duplicate check.
        if (!tag.is_string() || tag.get_ref<const std::string&>().empty()) {
            throw ProtocolError(std::string("a tag name in \"") + name +
                                "\" is not a non-empty text");
        }
        // A repeat throws instead of being skipped, e.g. ["a","b","a"] fails at the third element.
        if (!seen.insert(tag.get<std::string>()).second) {
            throw ProtocolError("tag " + tag.get<std::string>() + " is listed twice in \"" + name +
                                "\"");
        }
        tags.push_back(tag.get<std::string>());
    }
    return tags;
}

// Version 2 names the tags a client may write; each must be one of the registered tags.
std::vector<std::string> decode_writable(const json& object, const std::vector<std::string>& tags) {
    // An empty list passes, meaning no tag is writable; any name not among the registered tags
    // throws.
    std::vector<std::string> writable = decode_tags(object, "writable");
    const std::unordered_set<std::string> registered(tags.begin(), tags.end());
    for (const auto& tag : writable) {
        if (!registered.contains(tag)) {
            throw ProtocolError("writable tag " + tag + " is not one of \"tags\"");
        }
    }
    return writable;
}

Register decode_register(const json& object, int version) {
    Register message;
    message.group = text_field(object, "group");
    if (message.group.empty()) {
        throw ProtocolError("the group name is empty");
    }
    // Looked up by hand rather than through field, because the value may be a number or one of the
    // NaN/Infinity strings, which field's single type cannot express.
    auto ts = object.find("sampling_time");
    if (ts == object.end()) {
        throw ProtocolError("missing field \"sampling_time\"");
    }
    message.sampling_time = decode_value(*ts, "sampling_time");
    // "Infinity" decodes but fails here, as do NaN, zero and negatives.
    if (!std::isfinite(message.sampling_time) || message.sampling_time <= 0) {
        throw ProtocolError("the sampling time is not a positive number");
    }
    message.tags = decode_tags(object, "tags");
    message.values = decode_values(object);
    if (message.values.size() != message.tags.size()) {
        throw ProtocolError("the numbers of tags and values differ");
    }
    // For version 1, writable stays empty and version keeps its default; version_of still answers
    // 1 because it looks at writable first.
    if (version >= 2) {
        message.writable = decode_writable(object, message.tags);
        // Storing the line's version lets version_of report 3 for a registration that arrived with
        // "v": 3, and 2 for one with "v": 2.
        message.version = version;
    } else if (object.contains("writable")) {
        throw ProtocolError("field \"writable\" needs protocol version 2");
    }
    return message;
}

Step decode_step(const json& object) {
    Step message;
    // No check that the tags are registered happens here; an empty "writes" object yields no
    // writes.
    for (const auto& [tag, value] : field(object, "writes", json::value_t::object).items()) {
        message.writes.emplace_back(tag, decode_value(value, "writes"));
    }
    return message;
}

std::int64_t decode_count(const json& object) {
    // Any integer passes, negative counts included.
    return field(object, "count", json::value_t::number_integer).get<std::int64_t>();
}

Data decode_data(const json& object) {
    return {decode_count(object), decode_values(object)};
}

// The state is taken out of the parsed line rather than copied: it is the bulk of the message.
json take_state(json& object) {
    // Called only for its presence and type check; operator[] on the non-const object then finds
    // that member, and the move leaves null behind in the parsed line.
    field(object, "state", json::value_t::object);
    return std::move(object["state"]);
}

// Reached only for type names from the state tail of type_names, so the last branch is
// "state_failed".
Message decode_state_message(const std::string& type, json& object) {
    if (type == "save_state") {
        return SaveState{};
    }
    if (type == "saved_state") {
        const std::int64_t count = decode_count(object);
        return SavedState{count, take_state(object)};
    }
    if (type == "load_state") {
        return LoadState{take_state(object)};
    }
    if (type == "loaded_state") {
        return LoadedState{decode_count(object), decode_values(object)};
    }
    return StateFailed{text_field(object, "message")};
}

json to_json(const Register& message) {
    json object = {{"type", "register"},
                   {"group", message.group},
                   {"sampling_time", encode_value(message.sampling_time)},
                   {"tags", message.tags},
                   {"values", encode_values(message.values)}};
    // An unset list writes no "writable" member, which keeps a version 1 registration acceptable
    // to decode.
    if (message.writable) {
        object["writable"] = *message.writable;
    }
    return object;
}

json to_json(const Registered& message) {
    return {{"type", "registered"}, {"group", message.group}};
}

json to_json(const Refused& message) {
    return {{"type", "refused"}, {"message", message.message}};
}

json to_json(const Step& message) {
    json writes = json::object();
    for (const auto& [tag, value] : message.writes) {
        // Assigning by key means a tag repeated in writes keeps only its last value.
        writes[tag] = encode_value(value);
    }
    return {{"type", "step"}, {"writes", std::move(writes)}};
}

json to_json(const Data& message) {
    return {{"type", "data"}, {"count", message.count}, {"values", encode_values(message.values)}};
}

json to_json(const SaveState&) {
    return {{"type", "save_state"}};
}

json to_json(const SavedState& message) {
    return {{"type", "saved_state"}, {"count", message.count}, {"state", message.state}};
}

json to_json(const LoadState& message) {
    return {{"type", "load_state"}, {"state", message.state}};
}

json to_json(const LoadedState& message) {
    return {{"type", "loaded_state"},
            {"count", message.count},
            {"values", encode_values(message.values)}};
}

json to_json(const StateFailed& message) {
    return {{"type", "state_failed"}, {"message", message.message}};
}

}  // namespace

const char* type_name(const Message& message) {
    // The index is always in range because the array's size is asserted equal to the variant's.
    return type_names[message.index()];
}

int version_of(const Register& message) {
    // Examples: writable set and version 3 gives 3; writable set with version 1 gives 2; no
    // writable list gives 1 whatever version holds.
    return message.writable ? std::max(2, message.version) : 1;
}

std::string encode(const Message& message, int version) {
    if (version < oldest_protocol_version || version > protocol_version) {
        throw std::invalid_argument("no protocol version " + std::to_string(version));
    }
    // A Register with writable tags and version 3 encoded at version 2 throws, and so does one
    // without writable tags encoded at version 3.
    if (const auto* registration = std::get_if<Register>(&message);
        registration != nullptr && version_of(*registration) != version) {
        throw std::invalid_argument("a registration of version " + std::to_string(version) +
                                    (version >= 2 ? " must" : " cannot") +
                                    " name its writable tags");
    }
    if (is_state_message(message) && version < state_protocol_version) {
        throw std::invalid_argument(std::string("\"") + type_name(message) +
                                    "\" needs protocol version " +
                                    std::to_string(state_protocol_version));
    }
    // The generic lambda lets overload resolution pick the to_json matching the active
    // alternative.
    json object = std::visit([](const auto& m) { return to_json(m); }, message);
    // Added after to_json so every message type carries the version, as decode requires.
    object["v"] = version;
    // Replacing invalid UTF-8 keeps a tag name with stray bytes from aborting the whole exchange.
    std::string line = object.dump(-1, ' ', false, json::error_handler_t::replace);
    // The compact dump escapes control characters inside strings, so this newline is the only one
    // in the line, which is what LineBuffer splits on.
    line.push_back('\n');
    return line;
}

Message decode(std::string_view line) {
    // With exceptions disabled, a syntax error yields a discarded value instead of throwing the
    // library's parse error.
    json object = json::parse(line, nullptr, false);
    if (object.is_discarded()) {
        throw ProtocolError("the message is not valid JSON");
    }
    if (!object.is_object()) {
        throw ProtocolError("the message is not a JSON object");
    }
    auto found = object.find("v");
    // "v" must be an integer; 2.0 is a float and is refused, while unsigned integers pass
    // is_number_integer.
    if (found == object.end() || !found->is_number_integer() ||
        found->get<std::int64_t>() < oldest_protocol_version ||
        found->get<std::int64_t>() > protocol_version) {
        throw ProtocolError("unsupported protocol version (expected \"v\" from " +
                            std::to_string(oldest_protocol_version) + " to " +
                            std::to_string(protocol_version) + ")");
    }
    // After the range check the value fits in int.
    const int version = static_cast<int>(found->get<std::int64_t>());
    const std::string& type = text_field(object, "type");
    if (type == "register") {
        return decode_register(object, version);
    }
    if (type == "registered") {
        return Registered{text_field(object, "group")};
    }
    if (type == "refused") {
        return Refused{text_field(object, "message")};
    }
    if (type == "step") {
        return decode_step(object);
    }
    if (type == "data") {
        return decode_data(object);
    }
    // The search covers only the state tail, since the earlier types were handled above; a text
    // found nowhere falls through to the unknown-type error.
    const auto* state_type =
        std::find(std::begin(type_names) + first_state_type, std::end(type_names), type);
    if (state_type != std::end(type_names)) {
        // A known state type in an older version is refused rather than decoded.
        if (version < state_protocol_version) {
            throw ProtocolError("\"" + type + "\" needs protocol version " +
                                std::to_string(state_protocol_version));
        }
        return decode_state_message(type, object);
    }
    throw ProtocolError("unknown message type \"" + type + "\"");
}

// When every buffered line has been consumed, the buffer is emptied for free. Otherwise the
// consumed prefix is erased only once it exceeds 4096 bytes and more than half the buffer, e.g.
// _start 5000 of 8000 bytes erases 5000 and shifts _scanned by the same amount. This avoids
// copying the unread tail on every append.
void LineBuffer::append(const char* bytes, std::size_t size) {
    // Drop consumed lines before growing, so a long exchange does not keep every line it read.
    if (_start > 0 && _start == _buffer.size()) {
        _buffer.clear();
        _scanned = _start = 0;
    } else if (_start > 4096 && _start * 2 > _buffer.size()) {
        _buffer.erase(0, _start);
        _scanned -= _start;
        _start = 0;
    }
    _buffer.append(bytes, size);
}

std::optional<std::string> LineBuffer::next_line() {
    // Searching from _scanned means each byte is scanned for a newline once, even when a line
    // arrives in many pieces.
    std::size_t newline = _buffer.find('\n', _scanned);
    if (newline == std::string::npos) {
        _scanned = _buffer.size();
        // A partial line already past the limit throws before its newline arrives, so an endless
        // line cannot grow the buffer without bound.
        if (_buffer.size() - _start > max_message_bytes) {
            throw ProtocolError("message longer than " + std::to_string(max_message_bytes) +
                                " bytes");
        }
        return std::nullopt;
    }
    // A complete line of exactly max_message_bytes still passes; one byte more throws.
    if (newline - _start > max_message_bytes) {
        throw ProtocolError("message longer than " + std::to_string(max_message_bytes) + " bytes");
    }
    // The newline is dropped, but a preceding carriage return would stay in the line.
    std::string line = _buffer.substr(_start, newline - _start);
    _start = _scanned = newline + 1;
    return line;
}

}  // namespace ctlkit::gate
