#pragma once
// A map that remembers the order in which keys were first inserted. Replacing the value of a key
// keeps the key's first position, so a list built in the same order can be paired by position.
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QHash>
#include <QString>

namespace uagateway {

template <class Value>
class OrderedMap {
  public:
    void set(const QString& key, Value value) {
        if (auto it = _index.find(key); it != _index.end()) {
            _entries[it->second].second = std::move(value);
            return;
        }
        _index.emplace(key, _entries.size());
        _entries.emplace_back(key, std::move(value));
    }

    const Value* find(const QString& key) const {
        auto it = _index.find(key);
        return it == _index.end() ? nullptr : &_entries[it->second].second;
    }
    bool contains(const QString& key) const { return _index.find(key) != _index.end(); }

    std::size_t size() const { return _entries.size(); }
    bool empty() const { return _entries.empty(); }
    void clear() {
        _entries.clear();
        _index.clear();
    }

    const QString& key_at(std::size_t i) const { return _entries[i].first; }
    const Value& value_at(std::size_t i) const { return _entries[i].second; }
    auto begin() const { return _entries.begin(); }
    auto end() const { return _entries.end(); }

  private:
    struct Hash {
        std::size_t operator()(const QString& s) const { return qHash(s); }
    };
    std::vector<std::pair<QString, Value>> _entries;
    std::unordered_map<QString, std::size_t, Hash> _index;
};

}  // namespace uagateway
