#include "group_table.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <unordered_set>

#include "opcua/node_ids.hpp"

namespace opcgate {

GroupTable::GroupTable(opcua::Server& server, const StateFile* state,
                       std::function<opcua::DateTime()> now, HistoryDepth history)
    : _server(server), _state(state), _now(std::move(now)), _history(history) {
    _namespace = _server.add_namespace(namespace_uri);
    _server.set_write_handler([this](const opcua::NodeId& node, const opcua::Variant& value) {
        const double* number = value.get_if<double>();
        if (number == nullptr) {
            return opcua::status::BadTypeMismatch;
        }
        // No model can use NaN or an infinity as a set point, a limit or an input; it would
        // poison every output the value reaches.
        if (!std::isfinite(*number)) {
            return opcua::status::BadOutOfRange;
        }
        opcua::StatusCode status = accept_write(node, *number);
        if (status == opcua::status::BadNodeIdUnknown && _other_writes) {
            return _other_writes(node, *number);
        }
        return status;
    });
    if (_state == nullptr) {
        return;
    }
    try {
        restore(_state->load());
    } catch (const std::runtime_error& error) {
        std::cerr << "opcgate: " << error.what() << "; starting without saved groups" << std::endl;
    }
}

void GroupTable::attach(const std::string& group_name, const std::vector<std::string>& tags,
                        const std::vector<double>& values, const std::vector<std::string>& writable,
                        double sampling_time) {
    const std::size_t history_depth = _history.samples_for(sampling_time);
    const std::unordered_set<std::string> writable_tags(writable.begin(), writable.end());
    std::unique_lock lock(_mutex);
    auto found = _groups.find(group_name);
    Group& group = found != _groups.end() ? found->second : create_group(group_name);
    group.served.clear();
    // A model that comes back with exactly the values the group holds brings no new data (a
    // gateway restarted between two steps): they keep their time stamp, so that archives keyed
    // by it do not store the same step twice.
    bool same_values = group.stamp != opcua::DateTime{};
    try {
        for (std::size_t i = 0; i < tags.size(); ++i) {
            same_values = same_values && holds(group, tags[i], values[i]);
            const bool may_write = writable_tags.contains(tags[i]);
            std::size_t slot = variable_of(group, group_name, tags[i], values[i], may_write);
            Variable& variable = group.variables[slot];
            set_access(variable, may_write);
            _server.set_historizing(variable.node, history_depth);
            variable.value = values[i];
            group.served.push_back(slot);
        }
    } catch (...) {
        group.served.clear();
        throw;
    }
    if (!same_values)
        group.stamp = _now();
    publish_locked(group, opcua::status::Good);
    auto groups = snapshot_locked();
    lock.unlock();
    save(groups);
}

std::vector<std::pair<std::string, double>> GroupTable::take_writes(const std::string& group_name) {
    std::lock_guard lock(_mutex);
    std::vector<std::pair<std::string, double>> writes;
    Group& group = _groups.at(group_name);
    // Only the serving model's tags: a write to a tag it does not have waits for one that does.
    for (std::size_t slot : group.served) {
        Variable& variable = group.variables[slot];
        if (variable.pending) {
            writes.emplace_back(variable.tag, *variable.pending);
            variable.pending.reset();
        }
    }
    return writes;
}

void GroupTable::publish(const std::string& group_name, const std::vector<double>& values) {
    std::lock_guard lock(_mutex);
    Group& group = _groups.at(group_name);
    for (std::size_t i = 0; i < group.served.size(); ++i) {
        group.variables[group.served[i]].value = values[i];
    }
    group.stamp = _now();
    publish_locked(group, opcua::status::Good);
}

void GroupTable::detach(const std::string& group_name) {
    std::unique_lock lock(_mutex);
    Group& group = _groups.at(group_name);
    publish_locked(group, opcua::status::UncertainLastUsableValue);
    group.served.clear();
    auto groups = snapshot_locked();
    lock.unlock();
    save(groups);
}

// Each saved group and tag is hosted as it was, before any model can register: a client that
// subscribes meanwhile finds its nodes, waiting for their first value.
void GroupTable::restore(const std::vector<SavedGroup>& groups) {
    std::lock_guard lock(_mutex);
    std::vector<opcua::ValueUpdate> batch;
    const auto stamp = _now();
    for (const SavedGroup& saved : groups) {
        try {
            Group& group =
                _groups.contains(saved.group) ? _groups[saved.group] : create_group(saved.group);
            group.stamp = opcua::DateTime{saved.stamp};
            for (const SavedTag& tag : saved.tags) {
                std::size_t slot =
                    variable_of(group, saved.group, tag.tag, tag.value, tag.writable);
                batch.push_back(opcua::ValueUpdate{group.variables[slot].node, tag.value,
                                                   opcua::status::BadWaitingForInitialData, stamp});
            }
        } catch (const std::invalid_argument& error) {
            std::cerr << "opcgate: saved group " << saved.group
                      << " cannot be hosted: " << error.what() << std::endl;
        }
    }
    _server.set_values(batch);
}

std::vector<SavedGroup> GroupTable::snapshot_locked() const {
    std::vector<SavedGroup> groups;
    if (_state == nullptr) {
        return groups;
    }
    for (const auto& [name, group] : _groups) {
        SavedGroup saved{name, {}, group.stamp.ticks};
        for (const Variable& variable : group.variables) {
            saved.tags.push_back(SavedTag{variable.tag, variable.value, variable.writable});
        }
        groups.push_back(std::move(saved));
    }
    return groups;
}

bool GroupTable::holds(const Group& group, const std::string& tag, double value) {
    auto found = group.by_tag.find(tag);
    return found != group.by_tag.end() &&
           std::bit_cast<std::uint64_t>(group.variables[found->second].value) ==
               std::bit_cast<std::uint64_t>(value);
}

void GroupTable::save_state() {
    std::unique_lock lock(_mutex);
    auto groups = snapshot_locked();
    lock.unlock();
    save(groups);
}

// Called from the model port's thread only, so two saves never race; a failed save leaves the
// previous file and the gateway serves on.
void GroupTable::save(const std::vector<SavedGroup>& groups) {
    if (_state == nullptr) {
        return;
    }
    try {
        _state->save(groups);
    } catch (const std::runtime_error& error) {
        std::cerr << "opcgate: " << error.what() << std::endl;
    }
}

void GroupTable::route_other_writes(
    std::function<opcua::StatusCode(const opcua::NodeId&, double)> handler) {
    _other_writes = std::move(handler);
}

GroupTable::Group& GroupTable::create_group(const std::string& group_name) {
    _server.add_folder(opcua::NodeId(opcua::id::ObjectsFolder),
                       opcua::NodeId(_namespace, group_name), group_name);
    return _groups[group_name];
}

std::size_t GroupTable::variable_of(Group& group, const std::string& group_name,
                                    const std::string& tag, double value, bool writable) {
    if (auto found = group.by_tag.find(tag); found != group.by_tag.end()) {
        return found->second;
    }
    std::string name = group_name + "." + tag;
    opcua::NodeId node(_namespace, name);
    _server.add_variable(opcua::NodeId(_namespace, group_name), node, tag,
                         opcua::NodeId(opcua::id::Double), value, writable);
    std::size_t slot = group.variables.size();
    group.variables.push_back(Variable{tag, node, value, std::nullopt, writable});
    group.by_tag.emplace(tag, slot);
    _by_node.emplace(name, std::pair{&group, slot});
    return slot;
}

// A model that re-registers may declare other inputs. A write still pending for a tag that is no
// longer writable is dropped: the model would refuse it anyway.
void GroupTable::set_access(Variable& variable, bool writable) {
    if (variable.writable == writable) {
        return;
    }
    _server.set_writable(variable.node, writable);
    variable.writable = writable;
    if (!writable) {
        variable.pending.reset();
    }
}

// Called with the mutex held, so a client write either lands before the batch is built (and is
// laid over the model's value) or after it is applied (and overwrites it): never undone.
void GroupTable::publish_locked(Group& group, opcua::StatusCode status) {
    std::vector<opcua::ValueUpdate> batch;
    batch.reserve(group.served.size());
    for (std::size_t slot : group.served) {
        const Variable& variable = group.variables[slot];
        double value = variable.pending.value_or(variable.value);
        batch.push_back(opcua::ValueUpdate{variable.node, value, status, group.stamp});
    }
    _server.set_values(batch);
}

opcua::StatusCode GroupTable::accept_write(const opcua::NodeId& node, double value) {
    const auto* name = std::get_if<std::string>(&node.identifier);
    if (node.namespace_index != _namespace || name == nullptr) {
        return opcua::status::BadNodeIdUnknown;
    }
    std::lock_guard lock(_mutex);
    auto found = _by_node.find(*name);
    if (found == _by_node.end()) {
        return opcua::status::BadNodeIdUnknown;
    }
    auto [group, slot] = found->second;
    Variable& variable = group->variables[slot];
    // The server checked the access level before calling us, but a model may have re-registered
    // with other inputs since.
    if (!variable.writable) {
        return opcua::status::BadNotWritable;
    }
    variable.pending = value;
    return opcua::status::Good;
}

}  // namespace opcgate
