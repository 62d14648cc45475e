#pragma once
// The messages between the gateway task of a model program and opcgate: one JSON object per line,
// each with the protocol version. src/opcgate/PROTOCOL.md describes the exchange; this header is
// the one place that encodes and decodes it, so both ends cannot drift apart.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ctlkit::gate {

// Version 2 added the tags a client may write to the registration, version 3 the saving and
// restoring of a model's state; opcgate still serves models of versions 1 and 2, answering each
// connection in the version of its registration.
inline constexpr int protocol_version = 3;
// The first version that knows save_state and load_state.
inline constexpr int state_protocol_version = 3;
inline constexpr int oldest_protocol_version = 1;
// A line longer than this (newline excluded) is refused without reading it to the end: a data map
// of a few hundred tags needs a few tens of kilobytes, the largest model state about 150.
inline constexpr std::size_t max_message_bytes = 1 << 20;

class ProtocolError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A number as the messages carry it: JSON lacks NaN and the infinities, which travel as the
// strings "NaN", "Infinity" and "-Infinity". decode_value throws ProtocolError naming field.
nlohmann::json encode_value(double value);
double decode_value(const nlohmann::json& value, const char* field);

// Model to gateway, first message: the group, the sampling time and every tag of the data map in
// its order, with the current values, and the tags a client may write.
struct Register {
    std::string group;
    double sampling_time = 1.0;
    std::vector<std::string> tags;
    std::vector<double> values;
    // Each one of tags, no repeats. Empty (not merely an empty list) only in a registration of
    // version 1, which leaves every tag writable; version 2 requires it.
    std::optional<std::vector<std::string>> writable;
    // The version of a registration that names its writable tags: 2, or 3 for a model that
    // answers save_state and load_state. Set by decode.
    int version = protocol_version;
};

// The version a registration speaks, and the gateway answers it in: 1 without a list of writable
// tags, else its version field (at least 2).
int version_of(const Register& message);

// Gateway to model: the group is now served by this connection.
struct Registered {
    std::string group;
};

// Gateway to model: the registration is refused; the connection closes after it.
struct Refused {
    std::string message;
};

// Gateway to model: run one step after merging the client writes into the data map.
struct Step {
    std::vector<std::pair<std::string, double>> writes;
};

// Model to gateway, the answer to every step: the values of the registered tags, in their order.
struct Data {
    std::int64_t count = 0;
    std::vector<double> values;
};

// Gateway to model, between two steps (version 3): send the model's whole state.
struct SaveState {};

// Model to gateway, the answer to save_state: the step count and the state, a JSON object that
// names the program and the state's format.
struct SavedState {
    std::int64_t count = 0;
    nlohmann::json state;
};

// Gateway to model, between two steps (version 3): restore this state, as save_state gave it.
struct LoadState {
    nlohmann::json state;
};

// Model to gateway, the answer to a load_state that succeeded: the step count and the registered
// tags' values, as the state left them.
struct LoadedState {
    std::int64_t count = 0;
    std::vector<double> values;
};

// Model to gateway, the answer to a save_state or load_state that failed, saying why; a refused
// state leaves the model as it was.
struct StateFailed {
    std::string message;
};

using Message = std::variant<Register, Registered, Refused, Step, Data, SaveState, SavedState,
                             LoadState, LoadedState, StateFailed>;

// The message's "type" text ("register", "save_state", ...).
const char* type_name(const Message& message);

// One line, ending in a newline, in the given version: a Register with a list of writable tags
// needs the version it names, one without it version 1; the state messages need version 3.
std::string encode(const Message& message, int version = protocol_version);
// Decodes one line (without its newline) of any version from oldest_protocol_version on; throws
// ProtocolError saying what is wrong.
Message decode(std::string_view line);

// Splits a byte stream into lines; a line longer than max_message_bytes throws ProtocolError.
class LineBuffer {
  public:
    void append(const char* bytes, std::size_t size);
    std::optional<std::string> next_line();

  private:
    std::string _buffer;
    std::size_t _scanned = 0;
    std::size_t _start = 0;
};

}  // namespace ctlkit::gate
