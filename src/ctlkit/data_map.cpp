/*
 * Maps tag names to doubles. Entries sit in a vector in order of first insertion, and an index
 * table maps each tag to its position. set, at and merge find entries by name, while tags()
 * reports insertion order. at() throws MissingTag, an out_of_range that carries the tag, when the
 * tag is absent.
 */
#include "ctlkit/data_map.hpp"

namespace ctlkit {

MissingTag::MissingTag(std::string tag)
    : std::out_of_range("missing tag " + tag), _tag(std::move(tag)) {}

DataMap::DataMap(std::initializer_list<Entry> entries) {
    for (const Entry& entry : entries) {
        set(entry.tag, entry.value);
    }
}

std::optional<std::size_t> DataMap::index_of(std::string_view tag) const {
    const auto found = _index.find(tag);
    if (found == _index.end()) {
        return std::nullopt;
    }
    return found->second;
}

double DataMap::at(std::string_view tag) const {
    const auto index = index_of(tag);
    if (!index) {
        throw MissingTag(std::string(tag));
    }
    return _entries[*index].value;
}

double& DataMap::at(std::string_view tag) {
    const auto index = index_of(tag);
    if (!index) {
        throw MissingTag(std::string(tag));
    }
    return _entries[*index].value;
}

// An existing tag is overwritten in place and keeps its position; a new tag is appended, and its
// index is the new last position.
void DataMap::set(std::string_view tag, double value) {
    if (const auto index = index_of(tag)) {
        _entries[*index].value = value;
        return;
    }
    _entries.push_back({std::string(tag), value});
    _index.emplace(_entries.back().tag, _entries.size() - 1);
}

// For shared tags the values of other win; tags new to this map are appended in the order of
// other.
void DataMap::merge(const DataMap& other) {
    for (const Entry& entry : other._entries) {
        set(entry.tag, entry.value);
    }
}

std::vector<std::string> DataMap::tags() const {
    std::vector<std::string> result;
    result.reserve(_entries.size());
    for (const Entry& entry : _entries) {
        result.push_back(entry.tag);
    }
    return result;
}

// Like two dicts: the same tags with the same values, whatever the order of insertion.
bool operator==(const DataMap& a, const DataMap& b) {
    // Equal sizes, plus every tag of a found in b with an equal value, are enough, since each map
    // holds a tag at most once.
    if (a.size() != b.size()) {
        return false;
    }
    for (const DataMap::Entry& entry : a._entries) {
        const auto index = b.index_of(entry.tag);
        if (!index || b._entries[*index].value != entry.value) {
            return false;
        }
    }
    return true;
}

}  // namespace ctlkit
