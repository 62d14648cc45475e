#pragma once
// The data map: every value a model exchanges with the gateway, keyed by tag name, in the order
// the tags were first inserted. Reading a tag that is not there throws MissingTag naming it.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ctlkit {

class MissingTag : public std::out_of_range {
public:
    explicit MissingTag(std::string tag);
    const std::string& tag() const { return _tag; }

private:
    std::string _tag;
};

class DataMap {
public:
    struct Entry {
        std::string tag;
        double value;
    };

    DataMap() = default;
    DataMap(std::initializer_list<Entry> entries);

    // Read access; throws MissingTag when the tag is absent.
    double at(std::string_view tag) const;
    double& at(std::string_view tag);
    // Assign, appending the tag at the end when it is new (a dict's d[k] = v).
    void set(std::string_view tag, double value);
    // Set every entry of other, in other's order (a dict's update).
    void merge(const DataMap& other);

    bool contains(std::string_view tag) const { return index_of(tag).has_value(); }
    std::optional<std::size_t> index_of(std::string_view tag) const;
    std::size_t size() const { return _entries.size(); }
    bool empty() const { return _entries.empty(); }

    // Positional access for callers that cache an index (check key_at before trusting it).
    const std::string& key_at(std::size_t index) const { return _entries[index].tag; }
    double value_at(std::size_t index) const { return _entries[index].value; }
    double& value_at(std::size_t index) { return _entries[index].value; }

    std::vector<std::string> tags() const;
    auto begin() const { return _entries.begin(); }
    auto end() const { return _entries.end(); }

    friend bool operator==(const DataMap& a, const DataMap& b);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::vector<Entry> _entries;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> _index;
};

}  // namespace ctlkit
