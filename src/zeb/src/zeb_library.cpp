#include "zeb/zeb_library.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "opcua/client.hpp"
#include "opcua/node_ids.hpp"
#include "values.hpp"

namespace zeb {
namespace {

using namespace std::chrono_literals;
using opcua::NodeId;
using opcua::StatusCode;

// Connecting to an endpoint that does not answer gives up after this long.
constexpr auto connect_timeout = 3s;
// Reconnect attempts start this soon after a loss and are spaced at most half a period apart,
// so that values flow again within two periods of the server's return.
constexpr auto reconnect_first = 100ms;
constexpr auto reconnect_longest = 4000ms;
// Values the server keeps per item between two publish responses: at the default period of one
// second, enough for a value every few milliseconds. Servers cap it at their own maximum.
constexpr uint32_t monitored_queue_size = 500;

// Creates the items, all with one queue size. A server whose budget of queued values cannot give
// every item the size asked for refuses the items past it (BadResourceUnavailable); then all are
// created again with a quarter of the size, until every item fits or one value each is asked, so
// that a large group gets smaller queues rather than items without values. A value an item of an
// earlier try handed over is not handed over twice: the group drops repeats.
std::vector<opcua::MonitoredItemResult> create_items_within_budget(
    opcua::Client& client, uint32_t subscription, std::vector<opcua::MonitoredItemSettings> items) {
    for (;;) {
        auto results = client.create_monitored_items(subscription, items);
        const bool short_of_room =
            std::any_of(results.begin(), results.end(), [](const auto& result) {
                return result.status == opcua::status::BadResourceUnavailable;
            });
        const uint32_t queue_size = items.front().queue_size;
        if (!short_of_room || queue_size == 1)
            return results;
        std::vector<uint32_t> created;
        for (const auto& result : results)
            if (result.item != 0)
                created.push_back(result.item);
        client.delete_monitored_items(subscription, created);
        for (auto& item : items)
            item.queue_size = std::max<uint32_t>(1, queue_size / 4);
    }
}

std::string identifier_text(const NodeId& id) {
    struct Visitor {
        std::string operator()(uint32_t n) const { return std::to_string(n); }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const opcua::Guid& g) const { return g.to_string(); }
        std::string operator()(const opcua::ByteString& b) const {
            return std::string(b.data.begin(), b.data.end());
        }
    };
    return std::visit(Visitor{}, id.identifier);
}

// A node name of decimal digits is a numeric identifier, any other text a string identifier.
NodeId node_of(uint16_t namespace_index, std::string_view name) {
    const bool digits = !name.empty() && std::all_of(name.begin(), name.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
        uint32_t number = 0;
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
        if (ec == std::errc{} && end == name.data() + name.size())
            return NodeId(namespace_index, number);
    }
    return NodeId(namespace_index, std::string(name));
}

struct Item {
    NodeId node;
    opcua::BuiltinType type = opcua::BuiltinType::Double;
};

struct Group {
    ZEB_HANDLE handle = ZEB_INVALID_HANDLE;
    std::string name;
    std::optional<uint32_t> subscription;  // the client's handle, once subscribed

    // Guards everything below: written while subscribing and by data changes on the client's
    // publish thread, read by reads and writes.
    std::mutex mutex;
    std::vector<Item> items;
    std::unordered_map<ZEB_HANDLE, std::size_t> position;
    std::unordered_map<NodeId, std::vector<std::size_t>> positions_of_node;
    std::vector<ZEB_VALUE> latest;
    // Every value since the last take, by position; `overflowing` marks positions that dropped
    // values since then, so that each such run is reported once.
    std::vector<std::deque<ZEB_CHANGE>> pending;
    std::vector<bool> overflowing;
    // The last value received per position: a server that sends it again (the first report of an
    // item re-created after a reconnect, a sample of an unchanged value) hands over nothing new.
    std::vector<std::optional<ZEB_CHANGE>> last_received;
    // Whether anyone takes changes: until then a full queue drops its oldest without a word.
    bool changes_taken = false;

    static bool repeats(const std::optional<ZEB_CHANGE>& last, const ZEB_CHANGE& value) {
        return last && last->source_time && last->source_time == value.source_time &&
               last->status == value.status && last->value == value.value;
    }

    // The positions that began to drop values with this change.
    std::vector<std::size_t> apply(const opcua::DataChange& change) {
        std::vector<std::size_t> overflowed;
        std::lock_guard lock(mutex);
        auto it = positions_of_node.find(change.node_id);
        if (it == positions_of_node.end())
            return overflowed;
        ZEB_CHANGE value{to_zeb_variant(change.value.value), change.value.status.code,
                         to_zeb_time(change.value.source_timestamp),
                         to_zeb_time(change.value.server_timestamp)};
        for (auto i : it->second) {
            latest[i] = {value.value, value.status};
            if (repeats(last_received[i], value))
                continue;
            last_received[i] = value;
            if (pending[i].size() >= ZEBLibrary::max_pending_changes) {
                pending[i].pop_front();
                if (changes_taken && !overflowing[i])
                    overflowed.push_back(i);
                overflowing[i] = true;
            }
            pending[i].push_back(value);
        }
        return overflowed;
    }
};

struct Source {
    ZEB_HANDLE handle = ZEB_INVALID_HANDLE;
    std::string endpoint;
    int sub_interval = 0;
    std::unique_ptr<opcua::Client> client;

    // Held while a group of this source is subscribed or released.
    std::mutex structure_mutex;
    std::map<ZEB_HANDLE, std::shared_ptr<Group>> groups;

    std::mutex data_types_mutex;
    std::unordered_map<NodeId, ZEB_DATATYPE> data_types;

    bool up() const { return client->state() == opcua::ConnectionState::Connected; }
};

}  // namespace

struct ZEBLibrary::Impl {
    std::atomic<ZEB_LOG_LEVEL> level{ZEB_LOG_LEVEL::ZEB_LOG_LEVEL_WARN};

    std::mutex registry_mutex;
    bool destroyed = false;
    ZEB_HANDLE next_handle = 1;
    std::map<ZEB_HANDLE, std::shared_ptr<Source>> sources;
    std::map<ZEB_HANDLE, std::pair<std::shared_ptr<Source>, std::shared_ptr<Group>>> groups;

    void log(ZEB_LOG_LEVEL at, const std::string& message) const {
        if (at < level.load())
            return;
        static constexpr const char* names[] = {"debug", "info", "warning", "error", ""};
        std::cerr << "zeb " << names[static_cast<int>(at)] << ": " << message << '\n';
    }

    std::shared_ptr<Source> find_source(ZEB_HANDLE handle) {
        std::lock_guard lock(registry_mutex);
        auto it = sources.find(handle);
        return it == sources.end() ? nullptr : it->second;
    }
    std::pair<std::shared_ptr<Source>, std::shared_ptr<Group>> find_group(ZEB_HANDLE handle) {
        std::lock_guard lock(registry_mutex);
        auto it = groups.find(handle);
        if (it == groups.end())
            return {};
        return it->second;
    }

    // The built-in type of a data type: the well-known ones directly, any other by walking up its
    // supertypes on the server (remembered per source).
    ZEB_DATATYPE data_type_of(Source& source, const NodeId& data_type) {
        NodeId current = data_type;
        std::vector<NodeId> walked;
        for (int depth = 0; depth < 16; ++depth) {
            if (auto known = well_known_data_type(current))
                return remember(source, walked, *known);
            {
                std::lock_guard lock(source.data_types_mutex);
                if (auto it = source.data_types.find(current); it != source.data_types.end())
                    return remember(source, walked, it->second);
            }
            walked.push_back(current);
            opcua::BrowseOptions up;
            up.direction = opcua::BrowseDirection::Inverse;
            up.reference_type = NodeId(opcua::id::HasSubtype);
            const auto parents = source.client->browse(current, up);
            if (parents.empty() || parents[0].node_id.server_index != 0)
                break;
            current = parents[0].node_id.node_id;
        }
        return remember(source, walked, ZEB_DATATYPE::ZEB_DATATYPE_OTHER);
    }

    static ZEB_DATATYPE remember(Source& source, const std::vector<NodeId>& walked,
                                 ZEB_DATATYPE type) {
        std::lock_guard lock(source.data_types_mutex);
        for (const auto& id : walked)
            source.data_types[id] = type;
        return type;
    }

    void release_group(Source& source, Group& group) {
        std::lock_guard structure(source.structure_mutex);
        source.groups.erase(group.handle);
        if (!group.subscription)
            return;
        try {
            source.client->delete_subscription(*group.subscription);
        } catch (const std::exception& e) {
            log(ZEB_LOG_LEVEL::ZEB_LOG_LEVEL_INFO,
                source.endpoint + ": deleting a subscription failed: " + e.what());
        }
        group.subscription.reset();
    }

    void release_source(Source& source) {
        std::vector<std::shared_ptr<Group>> owned;
        {
            std::lock_guard lock(source.structure_mutex);
            for (auto& [handle, group] : source.groups)
                owned.push_back(group);
        }
        for (auto& group : owned)
            release_group(source, *group);
        source.client->disconnect();
    }
};

std::string status_name(std::uint32_t status) {
    return opcua::status_name(StatusCode(status));
}

ZEBLibrary::ZEBLibrary() : _impl(std::make_unique<Impl>()) {}

ZEBLibrary::~ZEBLibrary() {
    destroy();
}

void ZEBLibrary::set_log_level(ZEB_LOG_LEVEL level) {
    _impl->level = level;
}

ZEB_HANDLE ZEBLibrary::create_source(int security_mode, std::string_view endpoint, int sub_interval,
                                     int reconnect) {
    {
        std::lock_guard lock(_impl->registry_mutex);
        if (_impl->destroyed)
            return ZEB_INVALID_HANDLE;
    }
    if (security_mode != 0 || sub_interval < 0) {
        _impl->log(ZEB_LOG_LEVEL::ZEB_LOG_LEVEL_ERROR,
                   "create_source: only security mode 0 (None) and a period >= 0 are supported");
        return ZEB_INVALID_HANDLE;
    }
    opcua::ClientSettings settings;
    settings.application_name = "zeb data-hub client";
    settings.connect_timeout = connect_timeout;
    settings.auto_reconnect = reconnect == 1;
    settings.reconnect_interval = reconnect_first;
    settings.reconnect_interval_max = std::clamp<std::chrono::milliseconds>(
        std::chrono::milliseconds(sub_interval / 2), reconnect_first, reconnect_longest);
    auto source = std::make_shared<Source>();
    source->endpoint = std::string(endpoint);
    source->sub_interval = sub_interval;
    source->client = std::make_unique<opcua::Client>(settings);
    try {
        source->client->connect(source->endpoint);
    } catch (const std::exception& e) {
        _impl->log(ZEB_LOG_LEVEL::ZEB_LOG_LEVEL_ERROR,
                   "create_source " + source->endpoint + ": " + e.what());
        return ZEB_INVALID_HANDLE;
    }
    std::lock_guard lock(_impl->registry_mutex);
    if (_impl->destroyed) {
        source->client->disconnect();
        return ZEB_INVALID_HANDLE;
    }
    source->handle = _impl->next_handle++;
    _impl->sources[source->handle] = source;
    return source->handle;
}

ZEB_RESULT<std::vector<ZEB_BROWSE_ITEM>> ZEBLibrary::browse_source(
    ZEB_HANDLE source_handle, std::uint32_t max_references_per_node, std::uint16_t namespace_index,
    std::string_view node_name) {
    auto source = _impl->find_source(source_handle);
    if (!source)
        return {ZEB_ERR_INVALID_HANDLE, {}};
    if (!source->up())
        return {ZEB_ERR_NOT_CONNECTED, {}};
    try {
        opcua::BrowseOptions options;  // forward hierarchical references, subtypes included
        options.max_references_per_node = max_references_per_node;
        const auto references =
            source->client->browse(node_of(namespace_index, node_name), options);
        std::vector<ZEB_BROWSE_ITEM> items;
        std::vector<opcua::ReadValueId> attributes;  // user access level, data type: per variable
        std::vector<std::size_t> variable_positions;
        for (const auto& reference : references) {
            if (reference.node_id.server_index != 0 || !reference.node_id.namespace_uri.empty())
                continue;  // on another server: not reachable through this source
            ZEB_BROWSE_ITEM item;
            item.node_type = static_cast<ZEB_NODETYPE>(reference.node_class);
            item.namespace_index = reference.node_id.node_id.namespace_index;
            item.node_name = identifier_text(reference.node_id.node_id);
            item.display_name = reference.display_name.text;
            if (reference.node_class == opcua::NodeClass::Variable) {
                for (auto attribute :
                     {opcua::AttributeId::UserAccessLevel, opcua::AttributeId::DataType}) {
                    opcua::ReadValueId id;
                    id.node_id = reference.node_id.node_id;
                    id.attribute_id = static_cast<uint32_t>(attribute);
                    attributes.push_back(std::move(id));
                }
                variable_positions.push_back(items.size());
            }
            items.push_back(std::move(item));
        }
        const auto values =
            attributes.empty()
                ? std::vector<opcua::DataValue>{}
                : source->client->read(attributes, opcua::TimestampsToReturn::Neither);
        for (std::size_t v = 0; v < variable_positions.size() && 2 * v + 1 < values.size(); ++v) {
            auto& item = items[variable_positions[v]];
            const auto& access = values[2 * v];
            const auto& type = values[2 * v + 1];
            if (auto level = access.value.get_if<uint8_t>(); level && access.status.is_good())
                item.is_readable = (*level & opcua::access_level::current_read) != 0;
            if (auto id = type.value.get_if<NodeId>(); id && type.status.is_good())
                item.data_type = _impl->data_type_of(*source, *id);
        }
        return {ZEB_OK, std::move(items)};
    } catch (const std::exception& e) {
        _impl->log(ZEB_LOG_LEVEL::ZEB_LOG_LEVEL_WARN, "browse_source: " + std::string(e.what()));
        return {source->up() ? ZEB_ERR_SERVICE_FAILED : ZEB_ERR_NOT_CONNECTED, {}};
    }
}

ZEB_HANDLE ZEBLibrary::create_group(ZEB_HANDLE source_handle, std::string_view name) {
    std::lock_guard lock(_impl->registry_mutex);
    auto it = _impl->sources.find(source_handle);
    if (it == _impl->sources.end())
        return ZEB_INVALID_HANDLE;
    auto group = std::make_shared<Group>();
    group->handle = _impl->next_handle++;
    group->name = std::string(name);
    {
        std::lock_guard structure(it->second->structure_mutex);
        it->second->groups[group->handle] = group;
    }
    _impl->groups[group->handle] = {it->second, group};
    return group->handle;
}

ZEB_RESULT<std::vector<ZEB_HANDLE>> ZEBLibrary::subscribe_group(
    ZEB_HANDLE group_handle, const std::vector<ZEB_TAG_RECORD>& records) {
    auto [source, group] = _impl->find_group(group_handle);
    if (!group)
        return {ZEB_ERR_INVALID_HANDLE, {}};
    std::lock_guard structure(source->structure_mutex);
    if (group->subscription || !source->groups.contains(group_handle))
        return {ZEB_ERR_INVALID_HANDLE, {}};
    if (!source->up())
        return {ZEB_ERR_NOT_CONNECTED, {}};

    std::vector<ZEB_HANDLE> handles;
    {
        std::lock_guard lock(_impl->registry_mutex);
        for (std::size_t i = 0; i < records.size(); ++i)
            handles.push_back(_impl->next_handle++);
    }
    std::vector<NodeId> nodes;
    {
        std::lock_guard lock(group->mutex);
        group->items.clear();
        group->position.clear();
        group->positions_of_node.clear();
        for (std::size_t i = 0; i < records.size(); ++i) {
            Item item;
            item.node = node_of(records[i].namespace_index, records[i].tag_name);
            // Writes convert to the recorded type; a catch-all type is written as a Double.
            if (records[i].data_type >= 1 && records[i].data_type <= 25)
                item.type = static_cast<opcua::BuiltinType>(records[i].data_type);
            group->position[handles[i]] = i;
            group->positions_of_node[item.node].push_back(i);
            nodes.push_back(item.node);
            group->items.push_back(std::move(item));
        }
        group->latest.assign(
            records.size(),
            ZEB_VALUE{std::monostate{}, opcua::status::BadWaitingForInitialData.code});
        group->pending.assign(records.size(), {});
        group->overflowing.assign(records.size(), false);
        group->last_received.assign(records.size(), std::nullopt);
    }
    try {
        // The current values first, so that data changes, which are newer, always win.
        const auto initial =
            nodes.empty() ? std::vector<opcua::DataValue>{} : source->client->read_values(nodes);
        {
            std::lock_guard lock(group->mutex);
            for (std::size_t i = 0; i < initial.size() && i < group->latest.size(); ++i)
                group->latest[i] = {to_zeb_variant(initial[i].value), initial[i].status.code};
        }
        opcua::SubscriptionSettings settings;
        settings.publishing_interval_ms = source->sub_interval;
        const std::weak_ptr<Group> target = group;
        // The callbacks end before destroy_group or destroy_source return, so the library's
        // state outlives them.
        Impl* const impl = _impl.get();
        const uint32_t subscription = source->client->create_subscription(
            settings, [target, impl](const opcua::DataChange& change) {
                auto alive = target.lock();
                if (!alive)
                    return;
                for (auto position : alive->apply(change))
                    impl->log(ZEB_LOG_LEVEL::ZEB_LOG_LEVEL_WARN,
                              "group " + alive->name + ": more than " +
                                  std::to_string(max_pending_changes) + " values of " +
                                  change.node_id.to_string() + " (item " +
                                  std::to_string(position) + ") waiting; the oldest are dropped");
            });
        group->subscription = subscription;
        // One monitored item per node, whose values go to every position of that node: two
        // items of one node would each hand their values to both positions.
        std::vector<NodeId> monitored_nodes;
        std::vector<opcua::MonitoredItemSettings> monitored;
        for (const auto& node : nodes) {
            if (std::find(monitored_nodes.begin(), monitored_nodes.end(), node) !=
                monitored_nodes.end())
                continue;
            monitored_nodes.push_back(node);
            opcua::MonitoredItemSettings item;
            item.node_id = node;
            item.sampling_interval_ms = 0;
            item.queue_size = monitored_queue_size;
            item.trigger = opcua::DataChangeTrigger::StatusValueTimestamp;
            monitored.push_back(std::move(item));
        }
        if (!monitored.empty()) {
            const auto results =
                create_items_within_budget(*source->client, subscription, std::move(monitored));
            std::lock_guard lock(group->mutex);
            for (std::size_t k = 0; k < results.size() && k < monitored_nodes.size(); ++k)
                if (results[k].status.is_bad())
                    for (auto i : group->positions_of_node.at(monitored_nodes[k]))
                        group->latest[i] = {std::monostate{}, results[k].status.code};
        }
    } catch (const std::exception& e) {
        _impl->log(ZEB_LOG_LEVEL::ZEB_LOG_LEVEL_WARN, "subscribe_group: " + std::string(e.what()));
        if (group->subscription) {
            try {
                source->client->delete_subscription(*group->subscription);
            } catch (const std::exception&) {
            }
            group->subscription.reset();
        }
        std::lock_guard lock(group->mutex);
        group->position.clear();
        return {source->up() ? ZEB_ERR_SERVICE_FAILED : ZEB_ERR_NOT_CONNECTED, {}};
    }
    return {ZEB_OK, std::move(handles)};
}

ZEB_RESULT<std::vector<ZEB_VALUE>> ZEBLibrary::read_group_values(
    ZEB_HANDLE group_handle, const std::vector<ZEB_HANDLE>& handles) {
    auto [source, group] = _impl->find_group(group_handle);
    if (!group)
        return {ZEB_ERR_INVALID_HANDLE, {}};
    if (!source->up())
        return {ZEB_ERR_NOT_CONNECTED, {}};
    std::vector<ZEB_VALUE> values;
    values.reserve(handles.size());
    std::lock_guard lock(group->mutex);
    for (const auto handle : handles) {
        auto it = group->position.find(handle);
        if (it == group->position.end())
            values.push_back({std::monostate{}, opcua::status::BadInvalidArgument.code});
        else
            values.push_back(group->latest[it->second]);
    }
    return {ZEB_OK, std::move(values)};
}

ZEB_RESULT<std::vector<std::vector<ZEB_CHANGE>>> ZEBLibrary::take_group_changes(
    ZEB_HANDLE group_handle, const std::vector<ZEB_HANDLE>& handles) {
    auto [source, group] = _impl->find_group(group_handle);
    if (!group)
        return {ZEB_ERR_INVALID_HANDLE, {}};
    std::vector<std::vector<ZEB_CHANGE>> changes(handles.size());
    std::lock_guard lock(group->mutex);
    group->changes_taken = true;
    for (std::size_t k = 0; k < handles.size(); ++k) {
        auto it = group->position.find(handles[k]);
        if (it == group->position.end())
            continue;
        auto& waiting = group->pending[it->second];
        changes[k].assign(std::make_move_iterator(waiting.begin()),
                          std::make_move_iterator(waiting.end()));
        waiting.clear();
        group->overflowing[it->second] = false;
    }
    return {ZEB_OK, std::move(changes)};
}

ZEB_RESULT<std::vector<std::uint32_t>> ZEBLibrary::write_group_values(
    ZEB_HANDLE group_handle, const std::vector<ZEB_HANDLE>& handles,
    const std::vector<double>& values) {
    auto [source, group] = _impl->find_group(group_handle);
    if (!group)
        return {ZEB_ERR_INVALID_HANDLE, {}};
    if (handles.size() != values.size())
        return {ZEB_ERR_BAD_ARGUMENT, {}};
    std::vector<std::uint32_t> statuses(handles.size(), opcua::status::Good.code);
    std::vector<opcua::WriteValue> writes;
    std::vector<std::size_t> sent;
    {
        std::lock_guard lock(group->mutex);
        for (std::size_t i = 0; i < handles.size(); ++i) {
            auto it = group->position.find(handles[i]);
            if (it == group->position.end()) {
                statuses[i] = opcua::status::BadInvalidArgument.code;
                continue;
            }
            const Item& item = group->items[it->second];
            auto converted = convert_real(values[i], item.type);
            if (!converted.value) {
                statuses[i] = converted.status.code;
                continue;
            }
            opcua::WriteValue write;
            write.node_id = item.node;
            write.value.value = std::move(*converted.value);
            writes.push_back(std::move(write));
            sent.push_back(i);
        }
    }
    if (!writes.empty()) {
        try {
            const auto results = source->client->write(writes);
            for (std::size_t k = 0; k < sent.size(); ++k)
                statuses[sent[k]] =
                    k < results.size() ? results[k].code : opcua::status::BadUnknownResponse.code;
        } catch (const std::exception& e) {
            _impl->log(ZEB_LOG_LEVEL::ZEB_LOG_LEVEL_WARN,
                       "write_group_values: " + std::string(e.what()));
            return {source->up() ? ZEB_ERR_SERVICE_FAILED : ZEB_ERR_NOT_CONNECTED,
                    std::move(statuses)};
        }
    }
    const bool all_taken = std::all_of(statuses.begin(), statuses.end(),
                                       [](std::uint32_t s) { return StatusCode(s).is_good(); });
    return {all_taken ? ZEB_OK : ZEB_ERR_REFUSED, std::move(statuses)};
}

int ZEBLibrary::destroy_group(ZEB_HANDLE group_handle) {
    std::pair<std::shared_ptr<Source>, std::shared_ptr<Group>> found;
    {
        std::lock_guard lock(_impl->registry_mutex);
        auto it = _impl->groups.find(group_handle);
        if (it == _impl->groups.end())
            return ZEB_ERR_INVALID_HANDLE;
        found = std::move(it->second);
        _impl->groups.erase(it);
    }
    _impl->release_group(*found.first, *found.second);
    return ZEB_OK;
}

int ZEBLibrary::destroy_source(ZEB_HANDLE source_handle) {
    std::shared_ptr<Source> source;
    {
        std::lock_guard lock(_impl->registry_mutex);
        auto it = _impl->sources.find(source_handle);
        if (it == _impl->sources.end())
            return ZEB_ERR_INVALID_HANDLE;
        source = std::move(it->second);
        _impl->sources.erase(it);
        std::erase_if(_impl->groups,
                      [&](const auto& entry) { return entry.second.first == source; });
    }
    _impl->release_source(*source);
    return ZEB_OK;
}

int ZEBLibrary::destroy() {
    std::map<ZEB_HANDLE, std::shared_ptr<Source>> sources;
    {
        std::lock_guard lock(_impl->registry_mutex);
        if (_impl->destroyed)
            return ZEB_ERR_INVALID_HANDLE;
        _impl->destroyed = true;
        sources.swap(_impl->sources);
        _impl->groups.clear();
    }
    for (auto& [handle, source] : sources)
        _impl->release_source(*source);
    return ZEB_OK;
}

}  // namespace zeb
