#pragma once
// The server's nodes and references. One shared mutex guards all of it: services that read take
// it shared for a whole request, so a Read never sees half of a value batch.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "history.hpp"
#include "opcua/messages.hpp"
#include "opcua/types.hpp"

namespace opcua::detail {

struct Reference {
    NodeId type;
    bool forward = true;
    NodeId target;
};

struct Node {
    NodeId id;
    NodeClass node_class = NodeClass::Object;
    QualifiedName browse_name;
    LocalizedText display_name;
    std::vector<Reference> references;
    // Variables and variable types.
    DataValue value;
    NodeId data_type;
    int32_t value_rank = -1;
    uint8_t access_level = access_level::current_read;
    double minimum_sampling_interval = 0;
    // Every value stored, when the variable is historizing.
    std::unique_ptr<HistoryRing> history;
    // Values computed when read (the server's clock and status).
    std::function<Variant()> value_source;
    // Types.
    bool is_abstract = false;
    bool symmetric = false;
    LocalizedText inverse_name;
    uint8_t event_notifier = 0;
    // Methods: Executable and UserExecutable.
    bool executable = false;
};

class AddressSpace {
  public:
    std::shared_mutex& mutex() const { return mutex_; }

    // The callers below hold mutex() as the comment on each says.

    // Exclusive: inserts a node; throws std::invalid_argument if the id exists.
    Node& insert(Node node);
    // Exclusive: a forward reference on `source` and its inverse on `target`.
    void add_reference(const NodeId& source, const NodeId& type, const NodeId& target);
    // Shared.
    const Node* find(const NodeId& id) const;
    Node* find(const NodeId& id);
    // Shared: whether `type` is `base` or one of its subtypes (reference and data types).
    bool is_subtype(const NodeId& type, const NodeId& base) const;
    // Shared: `value` as a value of `data_type` and `value_rank` takes it (Int32 7 for a Double
    // is 7.0), or nullopt when it is empty, of another rank or does not convert without loss.
    std::optional<Variant> convert_value(const Variant& value, const NodeId& data_type,
                                         int32_t value_rank) const;
    // Shared: the value of an attribute as a client reads it.
    DataValue read(const ReadValueId& item, TimestampsToReturn timestamps, DateTime now) const;
    // Shared: the references of one node that match `description`, in insertion order.
    void browse(const BrowseDescription& description, std::vector<ReferenceDescription>& out) const;
    // Shared: the type definition of an object or variable (null NodeId when none).
    NodeId type_definition(const Node& node) const;
    // Shared: each historizing variable's history.
    template <class F>
    void for_each_history(F&& visit) const {
        for (const auto& node : nodes_) {
            if (node.history)
                visit(*node.history);
        }
    }

  private:
    // std::hash<NodeId> without noexcept: for such a hash the standard library keeps each node's
    // hash beside it, so that a lookup compares hashes before whole NodeIds and never hashes the
    // neighbours' ids again to find where a bucket ends.
    struct StoredHash {
        std::size_t operator()(const NodeId& id) const { return std::hash<NodeId>{}(id); }
    };

    mutable std::shared_mutex mutex_;
    // The index is kept apart from the nodes, which are large: a Read of many values walks an
    // index that stays compact and touches each node only for the attribute it reads. Nodes are
    // never removed, and a deque keeps their addresses.
    std::deque<Node> nodes_;
    std::unordered_map<NodeId, Node*, StoredHash> index_;
};

// Fills `space` with the standard nodes (folders, types, the Server object). The Server object's
// dynamic values read from `status`.
struct StandardNodesConfig {
    std::string application_uri;
    std::vector<std::string> namespaces;
    ServerStatusDataType status;
    uint32_t max_browse_continuation_points = 0;
    std::vector<std::pair<uint32_t, uint32_t>> operation_limits;  // node id, value
};
void add_standard_nodes(AddressSpace& space, const StandardNodesConfig& config);

}  // namespace opcua::detail
