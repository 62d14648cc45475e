/*
 * Gives names to numeric identifiers of namespace 0 as plain uint32_t constants, grouped by kind:
 * standard folders, the Server object with its status, capability and operation-limit children,
 * reference types, type definitions and data types. They carry no namespace index, so a caller
 * wraps one in a NodeId, as in NodeId(id::Double), to get a namespace-0 node id. Each is an inline
 * constexpr variable, so every translation unit that includes the header shares one definition and
 * can use it in constant expressions.
 */
#pragma once
// Standard numeric node ids of namespace 0 that the stack and its users refer to.
#include <cstdint>

namespace opcua::id {

// The standard folders. Within a group the names follow the node tree, not numeric order, as
// EventTypesFolder at the end shows.
inline constexpr uint32_t RootFolder = 84;
inline constexpr uint32_t ObjectsFolder = 85;
inline constexpr uint32_t TypesFolder = 86;
inline constexpr uint32_t ViewsFolder = 87;
inline constexpr uint32_t ObjectTypesFolder = 88;
inline constexpr uint32_t VariableTypesFolder = 89;
inline constexpr uint32_t DataTypesFolder = 90;
inline constexpr uint32_t ReferenceTypesFolder = 91;
inline constexpr uint32_t EventTypesFolder = 3048;

// Children of the Server object carry their path in their names, joined by underscores.
// SecondsTillShutdown and ShutdownReason sit with ServerStatus although their ids lie far from its
// other members.
inline constexpr uint32_t Server = 2253;
inline constexpr uint32_t Server_ServerArray = 2254;
inline constexpr uint32_t Server_NamespaceArray = 2255;
inline constexpr uint32_t Server_ServerStatus = 2256;
inline constexpr uint32_t Server_ServerStatus_StartTime = 2257;
inline constexpr uint32_t Server_ServerStatus_CurrentTime = 2258;
inline constexpr uint32_t Server_ServerStatus_State = 2259;
inline constexpr uint32_t Server_ServerStatus_BuildInfo = 2260;
inline constexpr uint32_t Server_ServerStatus_BuildInfo_ProductName = 2261;
inline constexpr uint32_t Server_ServerStatus_BuildInfo_ProductUri = 2262;
inline constexpr uint32_t Server_ServerStatus_BuildInfo_ManufacturerName = 2263;
inline constexpr uint32_t Server_ServerStatus_BuildInfo_SoftwareVersion = 2264;
inline constexpr uint32_t Server_ServerStatus_BuildInfo_BuildNumber = 2265;
inline constexpr uint32_t Server_ServerStatus_BuildInfo_BuildDate = 2266;
inline constexpr uint32_t Server_ServerStatus_SecondsTillShutdown = 2992;
inline constexpr uint32_t Server_ServerStatus_ShutdownReason = 2993;
inline constexpr uint32_t Server_ServiceLevel = 2267;
inline constexpr uint32_t Server_ServerCapabilities = 2268;
inline constexpr uint32_t Server_ServerCapabilities_MaxBrowseContinuationPoints = 2735;
inline constexpr uint32_t Server_ServerCapabilities_OperationLimits = 11704;
// Children of the OperationLimits object drop the Server_ServerCapabilities_ prefix. Their ids are
// not consecutive, so none can be computed from another by adding an offset.
inline constexpr uint32_t OperationLimits_MaxNodesPerRead = 11705;
inline constexpr uint32_t OperationLimits_MaxNodesPerWrite = 11707;
inline constexpr uint32_t OperationLimits_MaxNodesPerBrowse = 11710;
inline constexpr uint32_t OperationLimits_MaxNodesPerRegisterNodes = 11711;
inline constexpr uint32_t OperationLimits_MaxNodesPerTranslateBrowsePathsToNodeIds = 11712;
inline constexpr uint32_t OperationLimits_MaxMonitoredItemsPerCall = 11714;
inline constexpr uint32_t OperationLimits_MaxNodesPerHistoryReadData = 12165;
inline constexpr uint32_t OperationLimits_MaxNodesPerMethodCall = 11709;

// Reference type ids, from References down through its hierarchical and non-hierarchical subtypes.
// The numbering has gaps, so the list is not a contiguous range.
inline constexpr uint32_t References = 31;
inline constexpr uint32_t NonHierarchicalReferences = 32;
inline constexpr uint32_t HierarchicalReferences = 33;
inline constexpr uint32_t HasChild = 34;
inline constexpr uint32_t Organizes = 35;
inline constexpr uint32_t HasEventSource = 36;
inline constexpr uint32_t HasModellingRule = 37;
inline constexpr uint32_t HasEncoding = 38;
inline constexpr uint32_t HasDescription = 39;
inline constexpr uint32_t HasTypeDefinition = 40;
inline constexpr uint32_t GeneratesEvent = 41;
inline constexpr uint32_t Aggregates = 44;
inline constexpr uint32_t HasSubtype = 45;
inline constexpr uint32_t HasProperty = 46;
inline constexpr uint32_t HasComponent = 47;
inline constexpr uint32_t HasNotifier = 48;
inline constexpr uint32_t HasOrderedComponent = 49;

// Type definition ids for objects and variables, used as the targets of HasTypeDefinition
// references.
inline constexpr uint32_t BaseObjectType = 58;
inline constexpr uint32_t FolderType = 61;
inline constexpr uint32_t BaseVariableType = 62;
inline constexpr uint32_t BaseDataVariableType = 63;
inline constexpr uint32_t PropertyType = 68;
inline constexpr uint32_t ServerType = 2004;
inline constexpr uint32_t ServerCapabilitiesType = 2013;
inline constexpr uint32_t ServerStatusType = 2138;
inline constexpr uint32_t BuildInfoType = 3051;
inline constexpr uint32_t OperationLimitsType = 11564;

// Data types; the built-in ones share their built-in type id.
inline constexpr uint32_t BaseDataType = 24;
inline constexpr uint32_t Number = 26;
inline constexpr uint32_t Integer = 27;
inline constexpr uint32_t UInteger = 28;
inline constexpr uint32_t Enumeration = 29;
inline constexpr uint32_t Structure = 22;
inline constexpr uint32_t Boolean = 1;
inline constexpr uint32_t Int32 = 6;
inline constexpr uint32_t UInt32 = 7;
inline constexpr uint32_t Double = 11;
inline constexpr uint32_t String = 12;
inline constexpr uint32_t DateTime = 13;
// Duration, UtcTime and LocaleId are data types with ids of their own outside the built-in range,
// so their ids are not built-in type ids.
inline constexpr uint32_t Duration = 290;
inline constexpr uint32_t UtcTime = 294;
inline constexpr uint32_t LocaleId = 295;
inline constexpr uint32_t ServerState = 852;
inline constexpr uint32_t ServerStatusDataType = 862;
inline constexpr uint32_t BuildInfo = 338;
inline constexpr uint32_t Argument = 296;

}  // namespace opcua::id
