/*
 * Holds the server's nodes, answers Read and Browse against them, and fills in the standard
 * namespace-0 nodes. Nodes are inserted once and indexed by id. Each reference is stored on both
 * its ends, forward on the source and inverse on the target, so subtype walks and inverse browsing
 * read the same lists. is_subtype climbs inverse HasSubtype references, and builtin_type_of and
 * convert_value use it to map a variable's data type to the built-in type a written value must
 * convert to. add_standard_nodes builds the nodes in stages whose order matters, because every
 * reference needs both of its ends to exist already.
 */
#include "address_space.hpp"

#include <stdexcept>

#include "opcua/node_ids.hpp"

namespace opcua::detail {
namespace {

// Node classes that carry the IsAbstract attribute in read.
bool is_type_class(NodeClass node_class) {
    return node_class == NodeClass::ObjectType || node_class == NodeClass::VariableType ||
           node_class == NodeClass::ReferenceType || node_class == NodeClass::DataType;
}

// Classes that carry Value, DataType, ValueRank and ArrayDimensions in read.
bool has_value(NodeClass node_class) {
    return node_class == NodeClass::Variable || node_class == NodeClass::VariableType;
}

// A result with only a status and an empty value; every failed read returns one of these.
DataValue bad(StatusCode status) {
    DataValue value;
    value.status = status;
    return value;
}

// The status keeps its default, Good.
DataValue good(Variant value) {
    DataValue result;
    result.value = std::move(value);
    return result;
}

}  // namespace

// A duplicate id is rejected before anything is stored, so a failed insert leaves the space
// unchanged. The index keeps a pointer to the stored node, so lookups rely on nodes_ keeping its
// elements in place as it grows. The returned reference lets callers fill in further fields after
// insertion.
Node& AddressSpace::insert(Node node) {
    if (index_.contains(node.id)) {
        throw std::invalid_argument("node " + node.id.to_string() + " already exists");
    }
    auto& stored = nodes_.emplace_back(std::move(node));
    index_.emplace(stored.id, &stored);
    return stored;
}

// Only the two endpoints must exist; the reference type node is never looked up. Both lists get an
// entry, so the source sees the reference as forward and the target sees it as inverse. Nothing
// checks for an equal reference already present, so calling this twice records it twice.
void AddressSpace::add_reference(const NodeId& source, const NodeId& type, const NodeId& target) {
    auto* from = find(source);
    auto* to = find(target);
    if (from == nullptr || to == nullptr) {
        throw std::invalid_argument("reference between unknown nodes " + source.to_string() +
                                    " and " + target.to_string());
    }
    from->references.push_back({type, true, target});
    to->references.push_back({type, false, source});
}

// nullptr for an unknown id; both overloads share the same index.
const Node* AddressSpace::find(const NodeId& id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : it->second;
}

Node* AddressSpace::find(const NodeId& id) {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : it->second;
}

// Walks up from `type` along inverse HasSubtype references, taking the first one found at each
// node. It is reflexive: a type counts as its own subtype, even one absent from the space. Example
// with the standard nodes: Duration steps to Double, then to Number, so is_subtype(Duration,
// Number) is true. A missing node, or a node with no parent, ends the walk with false.
bool AddressSpace::is_subtype(const NodeId& type, const NodeId& base) const {
    const NodeId has_subtype(id::HasSubtype);
    NodeId current = type;
    // Type hierarchies are shallow; the bound only guards against a cycle.
    for (int depth = 0; depth < 64; ++depth) {
        if (current == base)
            return true;
        const auto* node = find(current);
        if (node == nullptr)
            return false;
        const NodeId* parent = nullptr;
        for (const auto& reference : node->references) {
            // An inverse HasSubtype entry points at the supertype; add_reference put it there when
            // it recorded the parent's forward entry.
            if (!reference.forward && reference.type == has_subtype) {
                parent = &reference.target;
                break;
            }
        }
        if (parent == nullptr)
            return false;
        current = *parent;
    }
    return false;
}

// The target of the first forward HasTypeDefinition reference, or a null NodeId when the node has
// none; browse uses it for the type_definition result field.
NodeId AddressSpace::type_definition(const Node& node) const {
    const NodeId has_type_definition(id::HasTypeDefinition);
    for (const auto& reference : node.references) {
        if (reference.forward && reference.type == has_type_definition) {
            return reference.target;
        }
    }
    return {};
}

namespace {

// The built-in type a value of `data_type` travels as; nullopt for the abstract types, which
// accept any value.
std::optional<BuiltinType> builtin_type_of(const AddressSpace& space, const NodeId& data_type) {
    // Tries each built-in type number in turn as a type node id, so it finds a node on the chain
    // above `data_type` whose id equals a built-in number; add_data_types registers several
    // built-in types under exactly those numbers. The walk is reflexive and follows one parent, so
    // a type such as Duration resolves to whatever built-in type its ancestor Double's node stands
    // for.
    constexpr auto last_builtin = static_cast<uint32_t>(BuiltinType::DiagnosticInfo);
    for (uint32_t builtin = 1; builtin <= last_builtin; ++builtin) {
        // Every data type descends from BaseDataType, so matching it would force every value to
        // that one built-in type.
        if (builtin == id::BaseDataType)
            continue;
        if (space.is_subtype(data_type, NodeId(builtin))) {
            return static_cast<BuiltinType>(builtin);
        }
    }
    // Concrete enumerations travel as Int32; Enumeration itself is abstract and is left
    // unconstrained.
    if (space.is_subtype(data_type, NodeId(id::Enumeration)) &&
        data_type != NodeId(id::Enumeration)) {
        return BuiltinType::Int32;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Variant> AddressSpace::convert_value(const Variant& value, const NodeId& data_type,
                                                   int32_t value_rank) const {
    // Rank -1 demands a scalar, and a rank of 0 or more demands an array. Any other negative rank,
    // such as the -2 given to the variable types here, takes either. An empty value never fits.
    // When builtin_type_of finds no built-in type, the value is returned as given. Otherwise
    // convert_exactly decides: an Int32 7 bound for a scalar Double variable comes back as Double
    // 7.0, and a value that would lose information gives nullopt.
    bool rank_fits = value_rank == -1  ? !value.is_array()
                     : value_rank >= 0 ? value.is_array()
                                       : true;
    if (value.is_empty() || !rank_fits)
        return std::nullopt;
    auto builtin = builtin_type_of(*this, data_type);
    if (!builtin)
        return value;
    return convert_exactly(value, *builtin);
}

// The checks run in a fixed order: unknown node first, then any data encoding on a Value read,
// then any index range on any attribute, since neither is supported. An attribute that does not
// belong to the node's class breaks out of the switch and, like an unknown attribute id, ends as
// BadAttributeIdInvalid. Several attributes are fixed rather than stored: Description is empty,
// both write masks are 0, ContainsNoLoops is true and ArrayDimensions is an empty array.
DataValue AddressSpace::read(const ReadValueId& item, TimestampsToReturn timestamps,
                             DateTime now) const {
    const auto* node = find(item.node_id);
    if (node == nullptr)
        return bad(status::BadNodeIdUnknown);
    // The cast accepts any number; ids outside the enumeration reach the default case.
    auto attribute = static_cast<AttributeId>(item.attribute_id);
    if (!item.data_encoding.name.empty() && attribute == AttributeId::Value) {
        return bad(status::BadDataEncodingInvalid);
    }
    if (!item.index_range.empty())
        return bad(status::BadIndexRangeInvalid);
    auto node_class = node->node_class;
    switch (attribute) {
        case AttributeId::NodeId:
            return good(node->id);
        case AttributeId::NodeClass:
            return good(static_cast<int32_t>(node_class));
        case AttributeId::BrowseName:
            return good(node->browse_name);
        case AttributeId::DisplayName:
            return good(node->display_name);
        case AttributeId::Description:
            return good(LocalizedText{});
        case AttributeId::WriteMask:
        case AttributeId::UserWriteMask:
            return good(uint32_t(0));
        case AttributeId::IsAbstract:
            if (!is_type_class(node_class))
                break;
            return good(node->is_abstract);
        case AttributeId::Symmetric:
            if (node_class != NodeClass::ReferenceType)
                break;
            return good(node->symmetric);
        case AttributeId::InverseName:
            if (node_class != NodeClass::ReferenceType)
                break;
            return good(node->inverse_name);
        case AttributeId::ContainsNoLoops:
            if (node_class != NodeClass::View)
                break;
            return good(true);
        case AttributeId::EventNotifier:
            if (node_class != NodeClass::Object && node_class != NodeClass::View)
                break;
            return good(node->event_notifier);
        case AttributeId::Value: {
            if (!has_value(node_class))
                break;
            // This is a copy, so the timestamp edits below never touch the stored value. A
            // value_source replaces only the value and stamps the read time as the source time;
            // the stored status is kept.
            DataValue value = node->value;
            if (node->value_source) {
                value.value = node->value_source();
                value.source_timestamp = now;
            }
            // Timestamps that were not asked for are zeroed, and a zero DateTime is a default
            // field that the DataValue encoding leaves off the wire. With Neither, both are
            // dropped. With Source and no value_source, the stored source time is kept.
            bool source =
                timestamps == TimestampsToReturn::Source || timestamps == TimestampsToReturn::Both;
            bool server =
                timestamps == TimestampsToReturn::Server || timestamps == TimestampsToReturn::Both;
            if (!source)
                value.source_timestamp = {};
            value.server_timestamp = server ? now : DateTime{};
            return value;
        }
        case AttributeId::DataType:
            if (!has_value(node_class))
                break;
            return good(node->data_type);
        case AttributeId::ValueRank:
            if (!has_value(node_class))
                break;
            return good(node->value_rank);
        case AttributeId::ArrayDimensions:
            if (!has_value(node_class))
                break;
            return good(std::vector<uint32_t>{});
        case AttributeId::AccessLevel:
        case AttributeId::UserAccessLevel:
            if (node_class != NodeClass::Variable)
                break;
            return good(node->access_level);
        case AttributeId::MinimumSamplingInterval:
            if (node_class != NodeClass::Variable)
                break;
            return good(node->minimum_sampling_interval);
        case AttributeId::Historizing:
            if (node_class != NodeClass::Variable)
                break;
            // Historizing reports whether the node has history storage attached; there is no
            // separate flag.
            return good(node->history != nullptr);
        case AttributeId::Executable:
        case AttributeId::UserExecutable:
            if (node_class != NodeClass::Method)
                break;
            return good(node->executable);
        default:
            break;
    }
    return bad(status::BadAttributeIdInvalid);
}

// Appends one ReferenceDescription per matching reference; an unknown start node appends nothing
// and reports no error. The filters apply in order: direction (any value other than Forward or
// Inverse keeps both), then reference type, then whether the target exists, then node class.
void AddressSpace::browse(const BrowseDescription& description,
                          std::vector<ReferenceDescription>& out) const {
    const auto* node = find(description.node_id);
    if (node == nullptr)
        return;
    // A null reference type turns type filtering off. With include_subtypes the test is
    // is_subtype, which also accepts the exact type.
    bool filter_type = !description.reference_type_id.is_null();
    for (const auto& reference : node->references) {
        if ((description.browse_direction == BrowseDirection::Forward && !reference.forward) ||
            (description.browse_direction == BrowseDirection::Inverse && reference.forward)) {
            continue;
        }
        if (filter_type && !(description.include_subtypes
                                 ? is_subtype(reference.type, description.reference_type_id)
                                 : reference.type == description.reference_type_id)) {
            continue;
        }
        const auto* target = find(reference.target);
        if (target == nullptr)
            continue;
        // NodeClass values are single bits, so the mask is a set of classes. Mask 3 keeps an
        // Object (1) or Variable (2) target and drops a Method (4); a mask of 0 keeps every class.
        if (description.node_class_mask != 0 &&
            (description.node_class_mask & static_cast<uint32_t>(target->node_class)) == 0) {
            continue;
        }
        // The target id is always filled. Every other field is filled only when its result-mask
        // bit is set and otherwise keeps its default, so is_forward reads false when it was not
        // requested.
        auto mask = description.result_mask;
        ReferenceDescription result;
        result.node_id = target->id;
        if (mask & browse_result::reference_type_id)
            result.reference_type_id = reference.type;
        result.is_forward = (mask & browse_result::is_forward) ? reference.forward : false;
        if (mask & browse_result::node_class)
            result.node_class = target->node_class;
        if (mask & browse_result::browse_name)
            result.browse_name = target->browse_name;
        if (mask & browse_result::display_name)
            result.display_name = target->display_name;
        if (mask & browse_result::type_definition)
            result.type_definition = type_definition(*target);
        out.push_back(std::move(result));
    }
}

namespace {

// Builds the standard namespace-0 nodes with one call per node.
class StandardNodes {
  public:
    // Holds a reference to the space, which must outlive it. Every add goes through
    // AddressSpace::insert and so throws on a repeated id.
    explicit StandardNodes(AddressSpace& space) : space_(space) {}

    // The browse name is in namespace 0 and the display name has no locale; both take their text
    // from `name`.
    Node& add(uint32_t id, NodeClass node_class, const std::string& name) {
        Node node;
        node.id = NodeId(id);
        node.node_class = node_class;
        node.browse_name = QualifiedName{0, name};
        node.display_name = LocalizedText{"", name};
        return space_.insert(std::move(node));
    }
    // Throws std::invalid_argument unless both ends already exist; this is what fixes the order of
    // the add_* stages.
    void reference(uint32_t source, uint32_t type, uint32_t target) {
        space_.add_reference(NodeId(source), NodeId(type), NodeId(target));
    }
    // Links the parent to the new object, by Organizes unless told otherwise, then the object to
    // its type. Both the parent and the type node must already exist.
    void object(uint32_t id, const std::string& name, uint32_t type, uint32_t parent,
                uint32_t reference_type = id::Organizes) {
        add(id, NodeClass::Object, name);
        reference(parent, reference_type, id);
        reference(id, id::HasTypeDefinition, type);
    }
    // The rank defaults to -1, a scalar. The node is returned so the caller can attach a
    // value_source once the references are in place.
    Node& variable(uint32_t id, const std::string& name, uint32_t data_type, Variant value,
                   uint32_t parent, uint32_t reference_type, uint32_t type, int32_t rank = -1) {
        auto& node = add(id, NodeClass::Variable, name);
        node.data_type = NodeId(data_type);
        node.value.value = std::move(value);
        node.value_rank = rank;
        reference(parent, reference_type, id);
        reference(id, id::HasTypeDefinition, type);
        return node;
    }
    // A parent of 0 marks a hierarchy root with no HasSubtype link. Otherwise the parent must
    // already exist, and it gets the forward HasSubtype entry that is_subtype later follows upward
    // from the child.
    Node& subtype(uint32_t id, NodeClass node_class, const std::string& name, uint32_t parent,
                  bool is_abstract = false) {
        auto& node = add(id, node_class, name);
        node.is_abstract = is_abstract;
        if (parent != 0)
            reference(parent, id::HasSubtype, id);
        return node;
    }
    // `inverse` fills the InverseName attribute, and `symmetric` the Symmetric attribute, that
    // read returns for ReferenceType nodes.
    void reference_type(uint32_t id, const std::string& name, const std::string& inverse,
                        uint32_t parent, bool is_abstract = false, bool symmetric = false) {
        auto& node = subtype(id, NodeClass::ReferenceType, name, parent, is_abstract);
        node.symmetric = symmetric;
        node.inverse_name = LocalizedText{"", inverse};
    }

  private:
    AddressSpace& space_;
};

// Parents come before children, because subtype needs the parent node to exist. References is the
// abstract, symmetric root.
void add_reference_types(StandardNodes& n) {
    n.reference_type(id::References, "References", "", 0, true, true);
    n.reference_type(id::HierarchicalReferences, "HierarchicalReferences", "", id::References,
                     true);
    n.reference_type(id::NonHierarchicalReferences, "NonHierarchicalReferences", "", id::References,
                     true, true);
    n.reference_type(id::HasChild, "HasChild", "", id::HierarchicalReferences, true);
    n.reference_type(id::Organizes, "Organizes", "OrganizedBy", id::HierarchicalReferences);
    n.reference_type(id::HasEventSource, "HasEventSource", "EventSourceOf",
                     id::HierarchicalReferences);
    n.reference_type(id::HasModellingRule, "HasModellingRule", "ModellingRuleOf",
                     id::NonHierarchicalReferences);
    n.reference_type(id::HasEncoding, "HasEncoding", "EncodingOf", id::NonHierarchicalReferences);
    n.reference_type(id::HasDescription, "HasDescription", "DescriptionOf",
                     id::NonHierarchicalReferences);
    n.reference_type(id::HasTypeDefinition, "HasTypeDefinition", "TypeDefinitionOf",
                     id::NonHierarchicalReferences);
    n.reference_type(id::GeneratesEvent, "GeneratesEvent", "GeneratedBy",
                     id::NonHierarchicalReferences);
    n.reference_type(id::Aggregates, "Aggregates", "AggregatedBy", id::HasChild, true);
    n.reference_type(id::HasSubtype, "HasSubtype", "SubtypeOf", id::HasChild);
    n.reference_type(id::HasProperty, "HasProperty", "PropertyOf", id::Aggregates);
    n.reference_type(id::HasComponent, "HasComponent", "ComponentOf", id::Aggregates);
    n.reference_type(id::HasNotifier, "HasNotifier", "NotifierOf", id::HasEventSource);
    n.reference_type(id::HasOrderedComponent, "HasOrderedComponent", "OrderedComponentOf",
                     id::HasComponent);
}

// Builds the data type tree that builtin_type_of reads. The numeric types without an id constant
// are registered under their BuiltinType number, which is what builtin_type_of looks up. The loop
// adds ten more built-in types, named by builtin_type_name, directly under BaseDataType.
void add_data_types(StandardNodes& n) {
    auto type = [&](uint32_t id, const std::string& name, uint32_t parent, bool is_abstract) {
        n.subtype(id, NodeClass::DataType, name, parent, is_abstract);
    };
    type(id::BaseDataType, "BaseDataType", 0, true);
    type(id::Boolean, "Boolean", id::BaseDataType, false);
    type(id::Number, "Number", id::BaseDataType, true);
    type(id::Integer, "Integer", id::Number, true);
    type(id::UInteger, "UInteger", id::Number, true);
    type(uint32_t(BuiltinType::Float), "Float", id::Number, false);
    type(id::Double, "Double", id::Number, false);
    type(uint32_t(BuiltinType::SByte), "SByte", id::Integer, false);
    type(uint32_t(BuiltinType::Int16), "Int16", id::Integer, false);
    type(id::Int32, "Int32", id::Integer, false);
    type(uint32_t(BuiltinType::Int64), "Int64", id::Integer, false);
    type(uint32_t(BuiltinType::Byte), "Byte", id::UInteger, false);
    type(uint32_t(BuiltinType::UInt16), "UInt16", id::UInteger, false);
    type(id::UInt32, "UInt32", id::UInteger, false);
    type(uint32_t(BuiltinType::UInt64), "UInt64", id::UInteger, false);
    type(id::String, "String", id::BaseDataType, false);
    type(id::DateTime, "DateTime", id::BaseDataType, false);
    for (auto builtin :
         {BuiltinType::Guid, BuiltinType::ByteString, BuiltinType::XmlElement, BuiltinType::NodeId,
          BuiltinType::ExpandedNodeId, BuiltinType::StatusCode, BuiltinType::QualifiedName,
          BuiltinType::LocalizedText, BuiltinType::DataValue, BuiltinType::DiagnosticInfo}) {
        type(uint32_t(builtin), std::string(builtin_type_name(builtin)), id::BaseDataType, false);
    }
    type(id::Structure, "Structure", id::BaseDataType, true);
    type(id::Enumeration, "Enumeration", id::BaseDataType, true);
    // Duration, UtcTime and LocaleId hang under Double, DateTime and String, so values written to
    // them convert as those types. ServerState sits under Enumeration, so it converts as Int32.
    type(id::Duration, "Duration", id::Double, false);
    type(id::UtcTime, "UtcTime", id::DateTime, false);
    type(id::LocaleId, "LocaleId", id::String, false);
    type(id::ServerState, "ServerState", id::Enumeration, false);
    type(id::ServerStatusDataType, "ServerStatusDataType", id::Structure, false);
    type(id::BuildInfo, "BuildInfo", id::Structure, false);
    type(id::Argument, "Argument", id::Structure, false);
}

// Variable types get rank -2, which passes convert_value's rank check for both scalars and arrays.
void add_object_and_variable_types(StandardNodes& n) {
    n.subtype(id::BaseObjectType, NodeClass::ObjectType, "BaseObjectType", 0);
    n.subtype(id::FolderType, NodeClass::ObjectType, "FolderType", id::BaseObjectType);
    n.subtype(id::ServerType, NodeClass::ObjectType, "ServerType", id::BaseObjectType);
    n.subtype(id::ServerCapabilitiesType, NodeClass::ObjectType, "ServerCapabilitiesType",
              id::BaseObjectType);
    n.subtype(id::OperationLimitsType, NodeClass::ObjectType, "OperationLimitsType",
              id::FolderType);
    auto variable_type = [&](uint32_t id, const std::string& name, uint32_t parent,
                             uint32_t data_type, bool is_abstract) {
        auto& node = n.subtype(id, NodeClass::VariableType, name, parent, is_abstract);
        node.data_type = NodeId(data_type);
        node.value_rank = -2;  // any
    };
    variable_type(id::BaseVariableType, "BaseVariableType", 0, id::BaseDataType, true);
    variable_type(id::BaseDataVariableType, "BaseDataVariableType", id::BaseVariableType,
                  id::BaseDataType, false);
    variable_type(id::PropertyType, "PropertyType", id::BaseVariableType, id::BaseDataType, false);
    variable_type(id::ServerStatusType, "ServerStatusType", id::BaseDataVariableType,
                  id::ServerStatusDataType, false);
    variable_type(id::BuildInfoType, "BuildInfoType", id::BaseDataVariableType, id::BuildInfo,
                  false);
}

// Root has no parent, so it is added directly and given its type definition by hand. FolderType
// must already exist, which is why the type stages run first. The Types subfolders then organize
// the root of each type hierarchy, so browsing can reach them.
void add_folders(StandardNodes& n) {
    n.add(id::RootFolder, NodeClass::Object, "Root");
    n.reference(id::RootFolder, id::HasTypeDefinition, id::FolderType);
    n.object(id::ObjectsFolder, "Objects", id::FolderType, id::RootFolder);
    n.object(id::TypesFolder, "Types", id::FolderType, id::RootFolder);
    n.object(id::ViewsFolder, "Views", id::FolderType, id::RootFolder);
    n.object(id::ObjectTypesFolder, "ObjectTypes", id::FolderType, id::TypesFolder);
    n.object(id::VariableTypesFolder, "VariableTypes", id::FolderType, id::TypesFolder);
    n.object(id::DataTypesFolder, "DataTypes", id::FolderType, id::TypesFolder);
    n.object(id::ReferenceTypesFolder, "ReferenceTypes", id::FolderType, id::TypesFolder);
    n.object(id::EventTypesFolder, "EventTypes", id::FolderType, id::TypesFolder);
    n.reference(id::ObjectTypesFolder, id::Organizes, id::BaseObjectType);
    n.reference(id::VariableTypesFolder, id::Organizes, id::BaseVariableType);
    n.reference(id::DataTypesFolder, id::Organizes, id::BaseDataType);
    n.reference(id::ReferenceTypesFolder, id::Organizes, id::References);
}

void add_server_object(StandardNodes& n, const StandardNodesConfig& config) {
    n.object(id::Server, "Server", id::ServerType, id::ObjectsFolder);
    // ServerArray holds one entry, the application URI, as a one-dimensional array.
    n.variable(id::Server_ServerArray, "ServerArray", id::String,
               std::vector<std::string>{config.application_uri}, id::Server, id::HasProperty,
               id::PropertyType, 1);
    n.variable(id::Server_NamespaceArray, "NamespaceArray", id::String, config.namespaces,
               id::Server, id::HasProperty, id::PropertyType, 1);
    // ServiceLevel is a Byte fixed at 255.
    n.variable(id::Server_ServiceLevel, "ServiceLevel", uint32_t(BuiltinType::Byte), uint8_t(255),
               id::Server, id::HasProperty, id::PropertyType);

    const auto& status = config.status;
    // ServerStatus stores an empty value and builds its structure afresh on each read.
    auto& server_status =
        n.variable(id::Server_ServerStatus, "ServerStatus", id::ServerStatusDataType, {},
                   id::Server, id::HasComponent, id::ServerStatusType);
    // The capture copies config.status, so the node does not depend on `config` outliving this
    // call and never sees later changes to it; only current_time is refreshed per read.
    server_status.value_source = [status] {
        auto now = status;
        now.current_time = DateTime::now();
        return Variant(to_extension_object(now));
    };
    // The node is returned so a caller can attach a value_source, as CurrentTime does.
    auto component = [&](uint32_t id, const std::string& name, uint32_t data_type, Variant value,
                         uint32_t parent) -> Node& {
        return n.variable(id, name, data_type, std::move(value), parent, id::HasComponent,
                          id::BaseDataVariableType);
    };
    // StartTime and State are snapshots taken here; unlike CurrentTime they are never refreshed.
    component(id::Server_ServerStatus_StartTime, "StartTime", id::UtcTime, status.start_time,
              id::Server_ServerStatus);
    component(id::Server_ServerStatus_CurrentTime, "CurrentTime", id::UtcTime, DateTime{},
              id::Server_ServerStatus)
        .value_source = [] { return Variant(DateTime::now()); };
    component(id::Server_ServerStatus_State, "State", id::ServerState,
              static_cast<int32_t>(status.state), id::Server_ServerStatus);
    // BuildInfo is both a structure-valued variable and the parent of one component per field,
    // each holding a copy taken at build time.
    n.variable(id::Server_ServerStatus_BuildInfo, "BuildInfo", id::BuildInfo,
               to_extension_object(status.build_info), id::Server_ServerStatus, id::HasComponent,
               id::BuildInfoType);
    const auto& build = status.build_info;
    auto build_part = [&](uint32_t id, const std::string& name, uint32_t data_type, Variant value) {
        component(id, name, data_type, std::move(value), id::Server_ServerStatus_BuildInfo);
    };
    build_part(id::Server_ServerStatus_BuildInfo_ProductUri, "ProductUri", id::String,
               build.product_uri);
    build_part(id::Server_ServerStatus_BuildInfo_ManufacturerName, "ManufacturerName", id::String,
               build.manufacturer_name);
    build_part(id::Server_ServerStatus_BuildInfo_ProductName, "ProductName", id::String,
               build.product_name);
    build_part(id::Server_ServerStatus_BuildInfo_SoftwareVersion, "SoftwareVersion", id::String,
               build.software_version);
    build_part(id::Server_ServerStatus_BuildInfo_BuildNumber, "BuildNumber", id::String,
               build.build_number);
    build_part(id::Server_ServerStatus_BuildInfo_BuildDate, "BuildDate", id::UtcTime,
               build.build_date);
    component(id::Server_ServerStatus_SecondsTillShutdown, "SecondsTillShutdown", id::UInt32,
              uint32_t(0), id::Server_ServerStatus);
    component(id::Server_ServerStatus_ShutdownReason, "ShutdownReason",
              uint32_t(BuiltinType::LocalizedText), LocalizedText{}, id::Server_ServerStatus);

    n.object(id::Server_ServerCapabilities, "ServerCapabilities", id::ServerCapabilitiesType,
             id::Server, id::HasComponent);
    // The property is a UInt16, so larger limits are clamped: 70000 becomes 65535.
    n.variable(id::Server_ServerCapabilities_MaxBrowseContinuationPoints,
               "MaxBrowseContinuationPoints", uint32_t(BuiltinType::UInt16),
               uint16_t(std::min<uint32_t>(config.max_browse_continuation_points, 0xFFFF)),
               id::Server_ServerCapabilities, id::HasProperty, id::PropertyType);
    n.object(id::Server_ServerCapabilities_OperationLimits, "OperationLimits",
             id::OperationLimitsType, id::Server_ServerCapabilities, id::HasComponent);
    // Each configured limit becomes one UInt32 property. names.at throws std::out_of_range for an
    // id missing from the table, before that entry's node is created; nodes already added by
    // earlier entries stay.
    for (const auto& [limit_id, value] : config.operation_limits) {
        // Built once on first use and shared by later calls.
        static const std::unordered_map<uint32_t, std::string> names = {
            {id::OperationLimits_MaxNodesPerRead, "MaxNodesPerRead"},
            {id::OperationLimits_MaxNodesPerWrite, "MaxNodesPerWrite"},
            {id::OperationLimits_MaxNodesPerBrowse, "MaxNodesPerBrowse"},
            {id::OperationLimits_MaxNodesPerRegisterNodes, "MaxNodesPerRegisterNodes"},
            {id::OperationLimits_MaxNodesPerTranslateBrowsePathsToNodeIds,
             "MaxNodesPerTranslateBrowsePathsToNodeIds"},
            {id::OperationLimits_MaxMonitoredItemsPerCall, "MaxMonitoredItemsPerCall"},
            {id::OperationLimits_MaxNodesPerHistoryReadData, "MaxNodesPerHistoryReadData"},
            {id::OperationLimits_MaxNodesPerMethodCall, "MaxNodesPerMethodCall"},
        };
        n.variable(limit_id, names.at(limit_id), id::UInt32, value,
                   id::Server_ServerCapabilities_OperationLimits, id::HasProperty,
                   id::PropertyType);
    }
}

}  // namespace

// The stages must run in this order, because each one references nodes the earlier ones created
// and add_reference throws when an end is missing. Calling this twice on one space throws at the
// first repeated id.
void add_standard_nodes(AddressSpace& space, const StandardNodesConfig& config) {
    StandardNodes n(space);
    add_reference_types(n);
    add_data_types(n);
    add_object_and_variable_types(n);
    add_folders(n);
    add_server_object(n, config);
}

}  // namespace opcua::detail
