#include "group_table.hpp"

#include "opcua/node_ids.hpp"

namespace opcgate {

GroupTable::GroupTable(opcua::Server& server) : _server(server) {
    _namespace = _server.add_namespace(namespace_uri);
    _server.set_write_handler([this](const opcua::NodeId& node, const opcua::Variant& value) {
        const double* number = value.get_if<double>();
        if (number == nullptr) {
            return opcua::status::BadTypeMismatch;
        }
        return accept_write(node, *number) ? opcua::status::Good : opcua::status::BadNodeIdUnknown;
    });
}

void GroupTable::attach(const std::string& group_name, const std::vector<std::string>& tags,
                        const std::vector<double>& values) {
    std::lock_guard lock(_mutex);
    auto found = _groups.find(group_name);
    Group& group = found != _groups.end() ? found->second : create_group(group_name);
    group.served.clear();
    try {
        for (std::size_t i = 0; i < tags.size(); ++i) {
            std::size_t slot = variable_of(group, group_name, tags[i], values[i]);
            group.variables[slot].value = values[i];
            group.served.push_back(slot);
        }
    } catch (...) {
        group.served.clear();
        throw;
    }
    group.stamp = opcua::DateTime::now();
    publish_locked(group, opcua::status::Good);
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
    group.stamp = opcua::DateTime::now();
    publish_locked(group, opcua::status::Good);
}

void GroupTable::detach(const std::string& group_name) {
    std::lock_guard lock(_mutex);
    Group& group = _groups.at(group_name);
    publish_locked(group, opcua::status::UncertainLastUsableValue);
    group.served.clear();
}

GroupTable::Group& GroupTable::create_group(const std::string& group_name) {
    _server.add_folder(opcua::NodeId(opcua::id::ObjectsFolder),
                       opcua::NodeId(_namespace, group_name), group_name);
    return _groups[group_name];
}

std::size_t GroupTable::variable_of(Group& group, const std::string& group_name,
                                    const std::string& tag, double value) {
    if (auto found = group.by_tag.find(tag); found != group.by_tag.end()) {
        return found->second;
    }
    std::string name = group_name + "." + tag;
    opcua::NodeId node(_namespace, name);
    _server.add_variable(opcua::NodeId(_namespace, group_name), node, tag,
                         opcua::NodeId(opcua::id::Double), value, true);
    std::size_t slot = group.variables.size();
    group.variables.push_back(Variable{tag, node, value, std::nullopt});
    group.by_tag.emplace(tag, slot);
    _by_node.emplace(name, std::pair{&group, slot});
    return slot;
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

bool GroupTable::accept_write(const opcua::NodeId& node, double value) {
    const auto* name = std::get_if<std::string>(&node.identifier);
    if (node.namespace_index != _namespace || name == nullptr) {
        return false;
    }
    std::lock_guard lock(_mutex);
    auto found = _by_node.find(*name);
    if (found == _by_node.end()) {
        return false;
    }
    auto [group, slot] = found->second;
    group->variables[slot].pending = value;
    return true;
}

}  // namespace opcgate
