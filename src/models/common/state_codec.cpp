#include "models/state_codec.hpp"

#include <bit>
#include <unordered_set>

namespace models {

namespace {

constexpr char digits[] = "0123456789abcdef";

template <class Word>
void append_hex(std::string& text, Word word) {
    for (int shift = 8 * static_cast<int>(sizeof(Word)) - 4; shift >= 0; shift -= 4) {
        text.push_back(digits[(word >> shift) & 0xf]);
    }
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

template <class Word>
std::vector<Word> words_of(const nlohmann::json& text, const std::string& where, const char* what) {
    constexpr std::size_t width = 2 * sizeof(Word);
    if (!text.is_string()) {
        throw StateError(where + " is not a text of hexadecimal digits");
    }
    const auto& hex = text.get_ref<const std::string&>();
    if (hex.size() % width != 0) {
        throw StateError(where + " is not whole " + what + " (" + std::to_string(width) +
                         " hexadecimal digits each)");
    }
    std::vector<Word> words(hex.size() / width);
    for (std::size_t i = 0; i < words.size(); ++i) {
        Word word = 0;
        for (std::size_t k = 0; k < width; ++k) {
            const int value = digit_value(hex[i * width + k]);
            if (value < 0) {
                throw StateError(where +
                                 " holds a character that is not a lower-case "
                                 "hexadecimal digit");
            }
            word = static_cast<Word>((word << 4) | static_cast<Word>(value));
        }
        words[i] = word;
    }
    return words;
}

}  // namespace

std::string hex_of(double value) {
    std::string text;
    append_hex(text, std::bit_cast<std::uint64_t>(value));
    return text;
}

std::string hex_of(const std::vector<double>& values) {
    std::string text;
    text.reserve(16 * values.size());
    for (double value : values) {
        append_hex(text, std::bit_cast<std::uint64_t>(value));
    }
    return text;
}

std::string hex_of(const std::vector<std::uint32_t>& values) {
    std::string text;
    text.reserve(8 * values.size());
    for (std::uint32_t value : values) {
        append_hex(text, value);
    }
    return text;
}

std::vector<double> reals_of_hex(const nlohmann::json& text, const std::string& where) {
    const auto bits = words_of<std::uint64_t>(text, where, "reals");
    std::vector<double> reals(bits.size());
    for (std::size_t i = 0; i < bits.size(); ++i) {
        reals[i] = std::bit_cast<double>(bits[i]);
    }
    return reals;
}

std::vector<std::uint32_t> words_of_hex(const nlohmann::json& text, const std::string& where) {
    return words_of<std::uint32_t>(text, where, "32-bit words");
}

void StateWriter::operator()(const char* name, ctlkit::DataMap& map) {
    std::vector<double> values;
    values.reserve(map.size());
    for (const auto& entry : map) {
        values.push_back(entry.value);
    }
    _object[name] = {{"tags", map.tags()}, {"values", hex_of(values)}};
}

StateReader::StateReader(const nlohmann::json& object, std::string path)
    : _object(object), _path(std::move(path)) {
    if (!object.is_object()) {
        throw StateError(_path + " is not an object");
    }
}

std::string StateReader::where(const char* name) const {
    return _path.empty() ? std::string(name) : _path + "." + name;
}

const nlohmann::json& StateReader::field(const char* name) const {
    const auto found = _object.find(name);
    if (found == _object.end()) {
        throw StateError(where(name) + " is missing");
    }
    return *found;
}

void StateReader::operator()(const char* name, double& value) {
    const auto reals = reals_of_hex(field(name), where(name));
    if (reals.size() != 1) {
        throw StateError(where(name) + " is not one real");
    }
    value = reals[0];
}

void StateReader::operator()(const char* name, std::vector<double>& values) {
    values = reals_of_hex(field(name), where(name));
}

void StateReader::operator()(const char* name, std::vector<std::uint32_t>& words) {
    words = words_of_hex(field(name), where(name));
}

void StateReader::operator()(const char* name, bool& flag) {
    const nlohmann::json& value = field(name);
    if (!value.is_boolean()) {
        throw StateError(where(name) + " is not true or false");
    }
    flag = value.get<bool>();
}

void StateReader::operator()(const char* name, std::int64_t& count) {
    const nlohmann::json& value = field(name);
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        throw StateError(where(name) + " is too large");
    }
    if (!value.is_number_integer()) {
        throw StateError(where(name) + " is not an integer");
    }
    count = value.get<std::int64_t>();
}

void StateReader::operator()(const char* name, std::size_t& count) {
    const nlohmann::json& value = field(name);
    if (!value.is_number_unsigned()) {
        throw StateError(where(name) + " is not a non-negative integer");
    }
    count = value.get<std::size_t>();
}

void StateReader::operator()(const char* name, std::optional<double>& value) {
    const nlohmann::json& text = field(name);
    if (text.is_null()) {
        value.reset();
        return;
    }
    double real = 0.0;
    (*this)(name, real);
    value = real;
}

void StateReader::operator()(const char* name, ctlkit::DataMap& map) {
    const StateReader reader(field(name), where(name));
    const nlohmann::json& tags = reader.field("tags");
    if (!tags.is_array()) {
        throw StateError(reader.where("tags") + " is not a list");
    }
    const auto values = reals_of_hex(reader.field("values"), reader.where("values"));
    if (values.size() != tags.size()) {
        throw StateError(where(name) + " has " + std::to_string(tags.size()) + " tags and " +
                         std::to_string(values.size()) + " values");
    }
    map = ctlkit::DataMap();
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!tags[i].is_string() || tags[i].get_ref<const std::string&>().empty()) {
            throw StateError(reader.where("tags") + " holds a name that is not a non-empty text");
        }
        const auto& tag = tags[i].get_ref<const std::string&>();
        if (!seen.insert(tag).second) {
            throw StateError(reader.where("tags") + " lists " + tag + " twice");
        }
        map.set(tag, values[i]);
    }
}

}  // namespace models
