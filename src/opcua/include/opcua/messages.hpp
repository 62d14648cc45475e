#pragma once
// The service messages and the structures inside them, each described once by its fields in
// wire order. binary.hpp encodes and decodes them, print.hpp prints them.
#include <cstdint>
#include <string>
#include <vector>

#include "opcua/binary.hpp"
#include "opcua/types.hpp"

namespace opcua {

enum class MessageSecurityMode : int32_t { Invalid = 0, None = 1, Sign = 2, SignAndEncrypt = 3 };
enum class SecurityTokenRequestType : int32_t { Issue = 0, Renew = 1 };
enum class ApplicationType : int32_t {
    Server = 0,
    Client = 1,
    ClientAndServer = 2,
    DiscoveryServer = 3
};
enum class UserTokenType : int32_t {
    Anonymous = 0,
    UserName = 1,
    Certificate = 2,
    IssuedToken = 3
};
enum class BrowseDirection : int32_t { Forward = 0, Inverse = 1, Both = 2, Invalid = 3 };
enum class TimestampsToReturn : int32_t {
    Source = 0,
    Server = 1,
    Both = 2,
    Neither = 3,
    Invalid = 4
};
enum class MonitoringMode : int32_t { Disabled = 0, Sampling = 1, Reporting = 2 };
enum class DataChangeTrigger : int32_t { Status = 0, StatusValue = 1, StatusValueTimestamp = 2 };
enum class DeadbandType : uint32_t { None = 0, Absolute = 1, Percent = 2 };
enum class ServerState : int32_t {
    Running = 0,
    Failed = 1,
    NoConfiguration = 2,
    Suspended = 3,
    Shutdown = 4,
    Test = 5,
    CommunicationFault = 6,
    Unknown = 7
};

// BrowseResultMask bits.
namespace browse_result {
inline constexpr uint32_t reference_type_id = 1;
inline constexpr uint32_t is_forward = 2;
inline constexpr uint32_t node_class = 4;
inline constexpr uint32_t browse_name = 8;
inline constexpr uint32_t display_name = 16;
inline constexpr uint32_t type_definition = 32;
inline constexpr uint32_t all = 63;
}  // namespace browse_result

// ---- Common headers -------------------------------------------------------------------------

struct RequestHeader {
    static constexpr std::string_view type_name = "RequestHeader";
    static constexpr uint32_t binary_encoding_id = 391;
    NodeId authentication_token{};
    DateTime timestamp{};
    uint32_t request_handle = 0;
    uint32_t return_diagnostics = 0;
    std::string audit_entry_id{};
    uint32_t timeout_hint = 0;
    ExtensionObject additional_header{};
};
template <class V>
void fields(V& v, RequestHeader& s) {
    v("AuthenticationToken", s.authentication_token);
    v("Timestamp", s.timestamp);
    v("RequestHandle", s.request_handle);
    v("ReturnDiagnostics", s.return_diagnostics);
    v("AuditEntryId", s.audit_entry_id);
    v("TimeoutHint", s.timeout_hint);
    v("AdditionalHeader", s.additional_header);
}

struct ResponseHeader {
    static constexpr std::string_view type_name = "ResponseHeader";
    static constexpr uint32_t binary_encoding_id = 394;
    DateTime timestamp{};
    uint32_t request_handle = 0;
    StatusCode service_result{};
    DiagnosticInfo service_diagnostics{};
    std::vector<std::string> string_table{};
    ExtensionObject additional_header{};
};
template <class V>
void fields(V& v, ResponseHeader& s) {
    v("Timestamp", s.timestamp);
    v("RequestHandle", s.request_handle);
    v("ServiceResult", s.service_result);
    v("ServiceDiagnostics", s.service_diagnostics);
    v("StringTable", s.string_table);
    v("AdditionalHeader", s.additional_header);
}

struct ServiceFault {
    static constexpr std::string_view type_name = "ServiceFault";
    static constexpr uint32_t binary_encoding_id = 397;
    ResponseHeader response_header{};
};
template <class V>
void fields(V& v, ServiceFault& s) {
    v("ResponseHeader", s.response_header);
}

// ---- Secure channel -------------------------------------------------------------------------

struct ChannelSecurityToken {
    static constexpr std::string_view type_name = "ChannelSecurityToken";
    static constexpr uint32_t binary_encoding_id = 443;
    uint32_t channel_id = 0;
    uint32_t token_id = 0;
    DateTime created_at{};
    uint32_t revised_lifetime = 0;
};
template <class V>
void fields(V& v, ChannelSecurityToken& s) {
    v("ChannelId", s.channel_id);
    v("TokenId", s.token_id);
    v("CreatedAt", s.created_at);
    v("RevisedLifetime", s.revised_lifetime);
}

struct OpenSecureChannelRequest {
    static constexpr std::string_view type_name = "OpenSecureChannelRequest";
    static constexpr uint32_t binary_encoding_id = 446;
    RequestHeader request_header{};
    uint32_t client_protocol_version = 0;
    SecurityTokenRequestType request_type = SecurityTokenRequestType::Issue;
    MessageSecurityMode security_mode = MessageSecurityMode::None;
    ByteString client_nonce{};
    uint32_t requested_lifetime = 0;
};
template <class V>
void fields(V& v, OpenSecureChannelRequest& s) {
    v("RequestHeader", s.request_header);
    v("ClientProtocolVersion", s.client_protocol_version);
    v("RequestType", s.request_type);
    v("SecurityMode", s.security_mode);
    v("ClientNonce", s.client_nonce);
    v("RequestedLifetime", s.requested_lifetime);
}

struct OpenSecureChannelResponse {
    static constexpr std::string_view type_name = "OpenSecureChannelResponse";
    static constexpr uint32_t binary_encoding_id = 449;
    ResponseHeader response_header{};
    uint32_t server_protocol_version = 0;
    ChannelSecurityToken security_token{};
    ByteString server_nonce{};
};
template <class V>
void fields(V& v, OpenSecureChannelResponse& s) {
    v("ResponseHeader", s.response_header);
    v("ServerProtocolVersion", s.server_protocol_version);
    v("SecurityToken", s.security_token);
    v("ServerNonce", s.server_nonce);
}

struct CloseSecureChannelRequest {
    static constexpr std::string_view type_name = "CloseSecureChannelRequest";
    static constexpr uint32_t binary_encoding_id = 452;
    RequestHeader request_header{};
};
template <class V>
void fields(V& v, CloseSecureChannelRequest& s) {
    v("RequestHeader", s.request_header);
}

struct CloseSecureChannelResponse {
    static constexpr std::string_view type_name = "CloseSecureChannelResponse";
    static constexpr uint32_t binary_encoding_id = 455;
    ResponseHeader response_header{};
};
template <class V>
void fields(V& v, CloseSecureChannelResponse& s) {
    v("ResponseHeader", s.response_header);
}

// ---- Discovery ------------------------------------------------------------------------------

struct ApplicationDescription {
    static constexpr std::string_view type_name = "ApplicationDescription";
    static constexpr uint32_t binary_encoding_id = 310;
    std::string application_uri{};
    std::string product_uri{};
    LocalizedText application_name{};
    ApplicationType application_type = ApplicationType::Server;
    std::string gateway_server_uri{};
    std::string discovery_profile_uri{};
    std::vector<std::string> discovery_urls{};
};
template <class V>
void fields(V& v, ApplicationDescription& s) {
    v("ApplicationUri", s.application_uri);
    v("ProductUri", s.product_uri);
    v("ApplicationName", s.application_name);
    v("ApplicationType", s.application_type);
    v("GatewayServerUri", s.gateway_server_uri);
    v("DiscoveryProfileUri", s.discovery_profile_uri);
    v("DiscoveryUrls", s.discovery_urls);
}

struct UserTokenPolicy {
    static constexpr std::string_view type_name = "UserTokenPolicy";
    static constexpr uint32_t binary_encoding_id = 306;
    std::string policy_id{};
    UserTokenType token_type = UserTokenType::Anonymous;
    std::string issued_token_type{};
    std::string issuer_endpoint_url{};
    std::string security_policy_uri{};
};
template <class V>
void fields(V& v, UserTokenPolicy& s) {
    v("PolicyId", s.policy_id);
    v("TokenType", s.token_type);
    v("IssuedTokenType", s.issued_token_type);
    v("IssuerEndpointUrl", s.issuer_endpoint_url);
    v("SecurityPolicyUri", s.security_policy_uri);
}

struct EndpointDescription {
    static constexpr std::string_view type_name = "EndpointDescription";
    static constexpr uint32_t binary_encoding_id = 314;
    std::string endpoint_url{};
    ApplicationDescription server{};
    ByteString server_certificate{};
    MessageSecurityMode security_mode = MessageSecurityMode::None;
    std::string security_policy_uri{};
    std::vector<UserTokenPolicy> user_identity_tokens{};
    std::string transport_profile_uri{};
    uint8_t security_level = 0;
};
template <class V>
void fields(V& v, EndpointDescription& s) {
    v("EndpointUrl", s.endpoint_url);
    v("Server", s.server);
    v("ServerCertificate", s.server_certificate);
    v("SecurityMode", s.security_mode);
    v("SecurityPolicyUri", s.security_policy_uri);
    v("UserIdentityTokens", s.user_identity_tokens);
    v("TransportProfileUri", s.transport_profile_uri);
    v("SecurityLevel", s.security_level);
}

struct GetEndpointsRequest {
    static constexpr std::string_view type_name = "GetEndpointsRequest";
    static constexpr uint32_t binary_encoding_id = 428;
    RequestHeader request_header{};
    std::string endpoint_url{};
    std::vector<std::string> locale_ids{};
    std::vector<std::string> profile_uris{};
};
template <class V>
void fields(V& v, GetEndpointsRequest& s) {
    v("RequestHeader", s.request_header);
    v("EndpointUrl", s.endpoint_url);
    v("LocaleIds", s.locale_ids);
    v("ProfileUris", s.profile_uris);
}

struct GetEndpointsResponse {
    static constexpr std::string_view type_name = "GetEndpointsResponse";
    static constexpr uint32_t binary_encoding_id = 431;
    ResponseHeader response_header{};
    std::vector<EndpointDescription> endpoints{};
};
template <class V>
void fields(V& v, GetEndpointsResponse& s) {
    v("ResponseHeader", s.response_header);
    v("Endpoints", s.endpoints);
}

struct FindServersRequest {
    static constexpr std::string_view type_name = "FindServersRequest";
    static constexpr uint32_t binary_encoding_id = 422;
    RequestHeader request_header{};
    std::string endpoint_url{};
    std::vector<std::string> locale_ids{};
    std::vector<std::string> server_uris{};
};
template <class V>
void fields(V& v, FindServersRequest& s) {
    v("RequestHeader", s.request_header);
    v("EndpointUrl", s.endpoint_url);
    v("LocaleIds", s.locale_ids);
    v("ServerUris", s.server_uris);
}

struct FindServersResponse {
    static constexpr std::string_view type_name = "FindServersResponse";
    static constexpr uint32_t binary_encoding_id = 425;
    ResponseHeader response_header{};
    std::vector<ApplicationDescription> servers{};
};
template <class V>
void fields(V& v, FindServersResponse& s) {
    v("ResponseHeader", s.response_header);
    v("Servers", s.servers);
}

// ---- Sessions -------------------------------------------------------------------------------

struct SignedSoftwareCertificate {
    static constexpr std::string_view type_name = "SignedSoftwareCertificate";
    ByteString certificate_data{};
    ByteString signature{};
};
template <class V>
void fields(V& v, SignedSoftwareCertificate& s) {
    v("CertificateData", s.certificate_data);
    v("Signature", s.signature);
}

struct SignatureData {
    static constexpr std::string_view type_name = "SignatureData";
    static constexpr uint32_t binary_encoding_id = 458;
    std::string algorithm{};
    ByteString signature{};
};
template <class V>
void fields(V& v, SignatureData& s) {
    v("Algorithm", s.algorithm);
    v("Signature", s.signature);
}

struct CreateSessionRequest {
    static constexpr std::string_view type_name = "CreateSessionRequest";
    static constexpr uint32_t binary_encoding_id = 461;
    RequestHeader request_header{};
    ApplicationDescription client_description{};
    std::string server_uri{};
    std::string endpoint_url{};
    std::string session_name{};
    ByteString client_nonce{};
    ByteString client_certificate{};
    double requested_session_timeout = 0;
    uint32_t max_response_message_size = 0;
};
template <class V>
void fields(V& v, CreateSessionRequest& s) {
    v("RequestHeader", s.request_header);
    v("ClientDescription", s.client_description);
    v("ServerUri", s.server_uri);
    v("EndpointUrl", s.endpoint_url);
    v("SessionName", s.session_name);
    v("ClientNonce", s.client_nonce);
    v("ClientCertificate", s.client_certificate);
    v("RequestedSessionTimeout", s.requested_session_timeout);
    v("MaxResponseMessageSize", s.max_response_message_size);
}

struct CreateSessionResponse {
    static constexpr std::string_view type_name = "CreateSessionResponse";
    static constexpr uint32_t binary_encoding_id = 464;
    ResponseHeader response_header{};
    NodeId session_id{};
    NodeId authentication_token{};
    double revised_session_timeout = 0;
    ByteString server_nonce{};
    ByteString server_certificate{};
    std::vector<EndpointDescription> server_endpoints{};
    std::vector<SignedSoftwareCertificate> server_software_certificates{};
    SignatureData server_signature{};
    uint32_t max_request_message_size = 0;
};
template <class V>
void fields(V& v, CreateSessionResponse& s) {
    v("ResponseHeader", s.response_header);
    v("SessionId", s.session_id);
    v("AuthenticationToken", s.authentication_token);
    v("RevisedSessionTimeout", s.revised_session_timeout);
    v("ServerNonce", s.server_nonce);
    v("ServerCertificate", s.server_certificate);
    v("ServerEndpoints", s.server_endpoints);
    v("ServerSoftwareCertificates", s.server_software_certificates);
    v("ServerSignature", s.server_signature);
    v("MaxRequestMessageSize", s.max_request_message_size);
}

struct AnonymousIdentityToken {
    static constexpr std::string_view type_name = "AnonymousIdentityToken";
    static constexpr uint32_t binary_encoding_id = 321;
    std::string policy_id{};
};
template <class V>
void fields(V& v, AnonymousIdentityToken& s) {
    v("PolicyId", s.policy_id);
}

struct UserNameIdentityToken {
    static constexpr std::string_view type_name = "UserNameIdentityToken";
    static constexpr uint32_t binary_encoding_id = 324;
    std::string policy_id{};
    std::string user_name{};
    ByteString password{};
    std::string encryption_algorithm{};
};
template <class V>
void fields(V& v, UserNameIdentityToken& s) {
    v("PolicyId", s.policy_id);
    v("UserName", s.user_name);
    v("Password", s.password);
    v("EncryptionAlgorithm", s.encryption_algorithm);
}

struct ActivateSessionRequest {
    static constexpr std::string_view type_name = "ActivateSessionRequest";
    static constexpr uint32_t binary_encoding_id = 467;
    RequestHeader request_header{};
    SignatureData client_signature{};
    std::vector<SignedSoftwareCertificate> client_software_certificates{};
    std::vector<std::string> locale_ids{};
    ExtensionObject user_identity_token{};
    SignatureData user_token_signature{};
};
template <class V>
void fields(V& v, ActivateSessionRequest& s) {
    v("RequestHeader", s.request_header);
    v("ClientSignature", s.client_signature);
    v("ClientSoftwareCertificates", s.client_software_certificates);
    v("LocaleIds", s.locale_ids);
    v("UserIdentityToken", s.user_identity_token);
    v("UserTokenSignature", s.user_token_signature);
}

struct ActivateSessionResponse {
    static constexpr std::string_view type_name = "ActivateSessionResponse";
    static constexpr uint32_t binary_encoding_id = 470;
    ResponseHeader response_header{};
    ByteString server_nonce{};
    std::vector<StatusCode> results{};
    std::vector<DiagnosticInfo> diagnostic_infos{};
};
template <class V>
void fields(V& v, ActivateSessionResponse& s) {
    v("ResponseHeader", s.response_header);
    v("ServerNonce", s.server_nonce);
    v("Results", s.results);
    v("DiagnosticInfos", s.diagnostic_infos);
}

struct CloseSessionRequest {
    static constexpr std::string_view type_name = "CloseSessionRequest";
    static constexpr uint32_t binary_encoding_id = 473;
    RequestHeader request_header{};
    bool delete_subscriptions = true;
};
template <class V>
void fields(V& v, CloseSessionRequest& s) {
    v("RequestHeader", s.request_header);
    v("DeleteSubscriptions", s.delete_subscriptions);
}

struct CloseSessionResponse {
    static constexpr std::string_view type_name = "CloseSessionResponse";
    static constexpr uint32_t binary_encoding_id = 476;
    ResponseHeader response_header{};
};
template <class V>
void fields(V& v, CloseSessionResponse& s) {
    v("ResponseHeader", s.response_header);
}

// ---- View services --------------------------------------------------------------------------

struct ViewDescription {
    static constexpr std::string_view type_name = "ViewDescription";
    NodeId view_id{};
    DateTime timestamp{};
    uint32_t view_version = 0;
};
template <class V>
void fields(V& v, ViewDescription& s) {
    v("ViewId", s.view_id);
    v("Timestamp", s.timestamp);
    v("ViewVersion", s.view_version);
}

struct BrowseDescription {
    static constexpr std::string_view type_name = "BrowseDescription";
    static constexpr uint32_t binary_encoding_id = 516;
    NodeId node_id{};
    BrowseDirection browse_direction = BrowseDirection::Forward;
    NodeId reference_type_id{};
    bool include_subtypes = true;
    uint32_t node_class_mask = 0;
    uint32_t result_mask = browse_result::all;
};
template <class V>
void fields(V& v, BrowseDescription& s) {
    v("NodeId", s.node_id);
    v("BrowseDirection", s.browse_direction);
    v("ReferenceTypeId", s.reference_type_id);
    v("IncludeSubtypes", s.include_subtypes);
    v("NodeClassMask", s.node_class_mask);
    v("ResultMask", s.result_mask);
}

struct ReferenceDescription {
    static constexpr std::string_view type_name = "ReferenceDescription";
    static constexpr uint32_t binary_encoding_id = 520;
    NodeId reference_type_id{};
    bool is_forward = true;
    ExpandedNodeId node_id{};
    QualifiedName browse_name{};
    LocalizedText display_name{};
    NodeClass node_class = NodeClass::Unspecified;
    ExpandedNodeId type_definition{};
};
template <class V>
void fields(V& v, ReferenceDescription& s) {
    v("ReferenceTypeId", s.reference_type_id);
    v("IsForward", s.is_forward);
    v("NodeId", s.node_id);
    v("BrowseName", s.browse_name);
    v("DisplayName", s.display_name);
    v("NodeClass", s.node_class);
    v("TypeDefinition", s.type_definition);
}

struct BrowseResult {
    static constexpr std::string_view type_name = "BrowseResult";
    StatusCode status_code{};
    ByteString continuation_point{};
    std::vector<ReferenceDescription> references{};
};
template <class V>
void fields(V& v, BrowseResult& s) {
    v("StatusCode", s.status_code);
    v("ContinuationPoint", s.continuation_point);
    v("References", s.references);
}

struct BrowseRequest {
    static constexpr std::string_view type_name = "BrowseRequest";
    static constexpr uint32_t binary_encoding_id = 527;
    RequestHeader request_header{};
    ViewDescription view{};
    uint32_t requested_max_references_per_node = 0;
    std::vector<BrowseDescription> nodes_to_browse{};
};
template <class V>
void fields(V& v, BrowseRequest& s) {
    v("RequestHeader", s.request_header);
    v("View", s.view);
    v("RequestedMaxReferencesPerNode", s.requested_max_references_per_node);
    v("NodesToBrowse", s.nodes_to_browse);
}

struct BrowseResponse {
    static constexpr std::string_view type_name = "BrowseResponse";
    static constexpr uint32_t binary_encoding_id = 530;
    ResponseHeader response_header{};
    std::vector<BrowseResult> results{};
    std::vector<DiagnosticInfo> diagnostic_infos{};
};
template <class V>
void fields(V& v, BrowseResponse& s) {
    v("ResponseHeader", s.response_header);
    v("Results", s.results);
    v("DiagnosticInfos", s.diagnostic_infos);
}

struct BrowseNextRequest {
    static constexpr std::string_view type_name = "BrowseNextRequest";
    static constexpr uint32_t binary_encoding_id = 533;
    RequestHeader request_header{};
    bool release_continuation_points = false;
    std::vector<ByteString> continuation_points{};
};
template <class V>
void fields(V& v, BrowseNextRequest& s) {
    v("RequestHeader", s.request_header);
    v("ReleaseContinuationPoints", s.release_continuation_points);
    v("ContinuationPoints", s.continuation_points);
}

struct BrowseNextResponse {
    static constexpr std::string_view type_name = "BrowseNextResponse";
    static constexpr uint32_t binary_encoding_id = 536;
    ResponseHeader response_header{};
    std::vector<BrowseResult> results{};
    std::vector<DiagnosticInfo> diagnostic_infos{};
};
template <class V>
void fields(V& v, BrowseNextResponse& s) {
    v("ResponseHeader", s.response_header);
    v("Results", s.results);
    v("DiagnosticInfos", s.diagnostic_infos);
}

struct RelativePathElement {
    static constexpr std::string_view type_name = "RelativePathElement";
    NodeId reference_type_id{};
    bool is_inverse = false;
    bool include_subtypes = true;
    QualifiedName target_name{};
};
template <class V>
void fields(V& v, RelativePathElement& s) {
    v("ReferenceTypeId", s.reference_type_id);
    v("IsInverse", s.is_inverse);
    v("IncludeSubtypes", s.include_subtypes);
    v("TargetName", s.target_name);
}

struct RelativePath {
    static constexpr std::string_view type_name = "RelativePath";
    std::vector<RelativePathElement> elements{};
};
template <class V>
void fields(V& v, RelativePath& s) {
    v("Elements", s.elements);
}

struct BrowsePath {
    static constexpr std::string_view type_name = "BrowsePath";
    NodeId starting_node{};
    RelativePath relative_path{};
};
template <class V>
void fields(V& v, BrowsePath& s) {
    v("StartingNode", s.starting_node);
    v("RelativePath", s.relative_path);
}

struct BrowsePathTarget {
    static constexpr std::string_view type_name = "BrowsePathTarget";
    ExpandedNodeId target_id{};
    uint32_t remaining_path_index = 0xFFFFFFFFu;
};
template <class V>
void fields(V& v, BrowsePathTarget& s) {
    v("TargetId", s.target_id);
    v("RemainingPathIndex", s.remaining_path_index);
}

struct BrowsePathResult {
    static constexpr std::string_view type_name = "BrowsePathResult";
    StatusCode status_code{};
    std::vector<BrowsePathTarget> targets{};
};
template <class V>
void fields(V& v, BrowsePathResult& s) {
    v("StatusCode", s.status_code);
    v("Targets", s.targets);
}

struct TranslateBrowsePathsToNodeIdsRequest {
    static constexpr std::string_view type_name = "TranslateBrowsePathsToNodeIdsRequest";
    static constexpr uint32_t binary_encoding_id = 554;
    RequestHeader request_header{};
    std::vector<BrowsePath> browse_paths{};
};
template <class V>
void fields(V& v, TranslateBrowsePathsToNodeIdsRequest& s) {
    v("RequestHeader", s.request_header);
    v("BrowsePaths", s.browse_paths);
}

struct TranslateBrowsePathsToNodeIdsResponse {
    static constexpr std::string_view type_name = "TranslateBrowsePathsToNodeIdsResponse";
    static constexpr uint32_t binary_encoding_id = 557;
    ResponseHeader response_header{};
    std::vector<BrowsePathResult> results{};
    std::vector<DiagnosticInfo> diagnostic_infos{};
};
template <class V>
void fields(V& v, TranslateBrowsePathsToNodeIdsResponse& s) {
    v("ResponseHeader", s.response_header);
    v("Results", s.results);
    v("DiagnosticInfos", s.diagnostic_infos);
}

struct RegisterNodesRequest {
    static constexpr std::string_view type_name = "RegisterNodesRequest";
    static constexpr uint32_t binary_encoding_id = 560;
    RequestHeader request_header{};
    std::vector<NodeId> nodes_to_register{};
};
template <class V>
void fields(V& v, RegisterNodesRequest& s) {
    v("RequestHeader", s.request_header);
    v("NodesToRegister", s.nodes_to_register);
}

struct RegisterNodesResponse {
    static constexpr std::string_view type_name = "RegisterNodesResponse";
    static constexpr uint32_t binary_encoding_id = 563;
    ResponseHeader response_header{};
    std::vector<NodeId> registered_node_ids{};
};
template <class V>
void fields(V& v, RegisterNodesResponse& s) {
    v("ResponseHeader", s.response_header);
    v("RegisteredNodeIds", s.registered_node_ids);
}

struct UnregisterNodesRequest {
    static constexpr std::string_view type_name = "UnregisterNodesRequest";
    static constexpr uint32_t binary_encoding_id = 566;
    RequestHeader request_header{};
    std::vector<NodeId> nodes_to_unregister{};
};
template <class V>
void fields(V& v, UnregisterNodesRequest& s) {
    v("RequestHeader", s.request_header);
    v("NodesToUnregister", s.nodes_to_unregister);
}

struct UnregisterNodesResponse {
    static constexpr std::string_view type_name = "UnregisterNodesResponse";
    static constexpr uint32_t binary_encoding_id = 569;
    ResponseHeader response_header{};
};
template <class V>
void fields(V& v, UnregisterNodesResponse& s) {
    v("ResponseHeader", s.response_header);
}

// ---- Attribute services ---------------------------------------------------------------------

struct ReadValueId {
    static constexpr std::string_view type_name = "ReadValueId";
    static constexpr uint32_t binary_encoding_id = 628;
    NodeId node_id{};
    uint32_t attribute_id = static_cast<uint32_t>(AttributeId::Value);
    std::string index_range{};
    QualifiedName data_encoding{};
};
template <class V>
void fields(V& v, ReadValueId& s) {
    v("NodeId", s.node_id);
    v("AttributeId", s.attribute_id);
    v("IndexRange", s.index_range);
    v("DataEncoding", s.data_encoding);
}

struct ReadRequest {
    static constexpr std::string_view type_name = "ReadRequest";
    static constexpr uint32_t binary_encoding_id = 631;
    RequestHeader request_header{};
    double max_age = 0;
    TimestampsToReturn timestamps_to_return = TimestampsToReturn::Both;
    std::vector<ReadValueId> nodes_to_read{};
};
template <class V>
void fields(V& v, ReadRequest& s) {
    v("RequestHeader", s.request_header);
    v("MaxAge", s.max_age);
    v("TimestampsToReturn", s.timestamps_to_return);
    v("NodesToRead", s.nodes_to_read);
}

struct ReadResponse {
    static constexpr std::string_view type_name = "ReadResponse";
    static constexpr uint32_t binary_encoding_id = 634;
    ResponseHeader response_header{};
    std::vector<DataValue> results{};
    std::vector<DiagnosticInfo> diagnostic_infos{};
};
template <class V>
void fields(V& v, ReadResponse& s) {
    v("ResponseHeader", s.response_header);
    v("Results", s.results);
    v("DiagnosticInfos", s.diagnostic_infos);
}

struct WriteValue {
    static constexpr std::string_view type_name = "WriteValue";
    static constexpr uint32_t binary_encoding_id = 670;
    NodeId node_id{};
    uint32_t attribute_id = static_cast<uint32_t>(AttributeId::Value);
    std::string index_range{};
    DataValue value{};
};
template <class V>
void fields(V& v, WriteValue& s) {
    v("NodeId", s.node_id);
    v("AttributeId", s.attribute_id);
    v("IndexRange", s.index_range);
    v("Value", s.value);
}

struct WriteRequest {
    static constexpr std::string_view type_name = "WriteRequest";
    static constexpr uint32_t binary_encoding_id = 673;
    RequestHeader request_header{};
    std::vector<WriteValue> nodes_to_write{};
};
template <class V>
void fields(V& v, WriteRequest& s) {
    v("RequestHeader", s.request_header);
    v("NodesToWrite", s.nodes_to_write);
}

struct WriteResponse {
    static constexpr std::string_view type_name = "WriteResponse";
    static constexpr uint32_t binary_encoding_id = 676;
    ResponseHeader response_header{};
    std::vector<StatusCode> results{};
    std::vector<DiagnosticInfo> diagnostic_infos{};
};
template <class V>
void fields(V& v, WriteResponse& s) {
    v("ResponseHeader", s.response_header);
    v("Results", s.results);
    v("DiagnosticInfos", s.diagnostic_infos);
}

// ---- Method calls ---------------------------------------------------------------------------

// One argument of a method, as its InputArguments and OutputArguments properties list them.
// value_rank -1 is a scalar, 1 a one-dimensional array.
struct Argument {
    static constexpr std::string_view type_name = "Argument";
    static constexpr uint32_t binary_encoding_id = 298;
    std::string name{};
    NodeId data_type{};
    int32_t value_rank = -1;
    std::vector<uint32_t> array_dimensions{};
    LocalizedText description{};
};
template <class V>
void fields(V& v, Argument& s) {
    v("Name", s.name);
    v("DataType", s.data_type);
    v("ValueRank", s.value_rank);
    v("ArrayDimensions", s.array_dimensions);
    v("Description", s.description);
}

struct CallMethodRequest {
    static constexpr std::string_view type_name = "CallMethodRequest";
    static constexpr uint32_t binary_encoding_id = 706;
    NodeId object_id{};
    NodeId method_id{};
    std::vector<Variant> input_arguments{};
};
template <class V>
void fields(V& v, CallMethodRequest& s) {
    v("ObjectId", s.object_id);
    v("MethodId", s.method_id);
    v("InputArguments", s.input_arguments);
}

struct CallMethodResult {
    static constexpr std::string_view type_name = "CallMethodResult";
    static constexpr uint32_t binary_encoding_id = 709;
    StatusCode status_code{};
    std::vector<StatusCode> input_argument_results{};
    std::vector<DiagnosticInfo> input_argument_diagnostic_infos{};
    std::vector<Variant> output_arguments{};
};
template <class V>
void fields(V& v, CallMethodResult& s) {
    v("StatusCode", s.status_code);
    v("InputArgumentResults", s.input_argument_results);
    v("InputArgumentDiagnosticInfos", s.input_argument_diagnostic_infos);
    v("OutputArguments", s.output_arguments);
}

struct CallRequest {
    static constexpr std::string_view type_name = "CallRequest";
    static constexpr uint32_t binary_encoding_id = 712;
    RequestHeader request_header{};
    std::vector<CallMethodRequest> methods_to_call{};
};
template <class V>
void fields(V& v, CallRequest& s) {
    v("RequestHeader", s.request_header);
    v("MethodsToCall", s.methods_to_call);
}

struct CallResponse {
    static constexpr std::string_view type_name = "CallResponse";
    static constexpr uint32_t binary_encoding_id = 715;
    ResponseHeader response_header{};
    std::vector<CallMethodResult> results{};
    std::vector<DiagnosticInfo> diagnostic_infos{};
};
template <class V>
void fields(V& v, CallResponse& s) {
    v("ResponseHeader", s.response_header);
    v("Results", s.results);
    v("DiagnosticInfos", s.diagnostic_infos);
}

// ---- Historical access ----------------------------------------------------------------------

// The details of a HistoryRead of raw values, carried in its HistoryReadDetails ExtensionObject.
// A null time is "not specified".
struct ReadRawModifiedDetails {
    static constexpr std::string_view type_name = "ReadRawModifiedDetails";
    static constexpr uint32_t binary_encoding_id = 649;
    bool is_read_modified = false;
    DateTime start_time{};
    DateTime end_time{};
    uint32_t num_values_per_node = 0;  // 0: all
    bool return_bounds = false;
};
template <class V>
void fields(V& v, ReadRawModifiedDetails& s) {
    v("IsReadModified", s.is_read_modified);
    v("StartTime", s.start_time);
    v("EndTime", s.end_time);
    v("NumValuesPerNode", s.num_values_per_node);
    v("ReturnBounds", s.return_bounds);
}

struct HistoryReadValueId {
    static constexpr std::string_view type_name = "HistoryReadValueId";
    static constexpr uint32_t binary_encoding_id = 637;
    NodeId node_id{};
    std::string index_range{};
    QualifiedName data_encoding{};
    ByteString continuation_point{};
};
template <class V>
void fields(V& v, HistoryReadValueId& s) {
    v("NodeId", s.node_id);
    v("IndexRange", s.index_range);
    v("DataEncoding", s.data_encoding);
    v("ContinuationPoint", s.continuation_point);
}

// The values of one node, carried in HistoryReadResult's ExtensionObject.
struct HistoryData {
    static constexpr std::string_view type_name = "HistoryData";
    static constexpr uint32_t binary_encoding_id = 658;
    std::vector<DataValue> data_values{};
};
template <class V>
void fields(V& v, HistoryData& s) {
    v("DataValues", s.data_values);
}

struct HistoryReadResult {
    static constexpr std::string_view type_name = "HistoryReadResult";
    static constexpr uint32_t binary_encoding_id = 640;
    StatusCode status_code{};
    ByteString continuation_point{};
    ExtensionObject history_data{};
};
template <class V>
void fields(V& v, HistoryReadResult& s) {
    v("StatusCode", s.status_code);
    v("ContinuationPoint", s.continuation_point);
    v("HistoryData", s.history_data);
}

struct HistoryReadRequest {
    static constexpr std::string_view type_name = "HistoryReadRequest";
    static constexpr uint32_t binary_encoding_id = 664;
    RequestHeader request_header{};
    ExtensionObject history_read_details{};
    TimestampsToReturn timestamps_to_return = TimestampsToReturn::Source;
    bool release_continuation_points = false;
    std::vector<HistoryReadValueId> nodes_to_read{};
};
template <class V>
void fields(V& v, HistoryReadRequest& s) {
    v("RequestHeader", s.request_header);
    v("HistoryReadDetails", s.history_read_details);
    v("TimestampsToReturn", s.timestamps_to_return);
    v("ReleaseContinuationPoints", s.release_continuation_points);
    v("NodesToRead", s.nodes_to_read);
}

struct HistoryReadResponse {
    static constexpr std::string_view type_name = "HistoryReadResponse";
    static constexpr uint32_t binary_encoding_id = 667;
    ResponseHeader response_header{};
    std::vector<HistoryReadResult> results{};
    std::vector<DiagnosticInfo> diagnostic_infos{};
};
template <class V>
void fields(V& v, HistoryReadResponse& s) {
    v("ResponseHeader", s.response_header);
    v("Results", s.results);
    v("DiagnosticInfos", s.diagnostic_infos);
}

// ---- Subscriptions --------------------------------------------------------------------------

struct CreateSubscriptionRequest {
    static constexpr std::string_view type_name = "CreateSubscriptionRequest";
    static constexpr uint32_t binary_encoding_id = 787;
    RequestHeader request_header{};
    double requested_publishing_interval = 0;
    uint32_t requested_lifetime_count = 0;
    uint32_t requested_max_keep_alive_count = 0;
    uint32_t max_notifications_per_publish = 0;
    bool publishing_enabled = true;
    uint8_t priority = 0;
};
template <class V>
void fields(V& v, CreateSubscriptionRequest& s) {
    v("RequestHeader", s.request_header);
    v("RequestedPublishingInterval", s.requested_publishing_interval);
    v("RequestedLifetimeCount", s.requested_lifetime_count);
    v("RequestedMaxKeepAliveCount", s.requested_max_keep_alive_count);
    v("MaxNotificationsPerPublish", s.max_notifications_per_publish);
    v("PublishingEnabled", s.publishing_enabled);
    v("Priority", s.priority);
}

struct CreateSubscriptionResponse {
    static constexpr std::string_view type_name = "CreateSubscriptionResponse";
    static constexpr uint32_t binary_encoding_id = 790;
    ResponseHeader response_header{};
    uint32_t subscription_id = 0;
    double revised_publishing_interval = 0;
    uint32_t revised_lifetime_count = 0;
    uint32_t revised_max_keep_alive_count = 0;
};
template <class V>
void fields(V& v, CreateSubscriptionResponse& s) {
    v("ResponseHeader", s.response_header);
    v("SubscriptionId", s.subscription_id);
    v("RevisedPublishingInterval", s.revised_publishing_interval);
    v("RevisedLifetimeCount", s.revised_lifetime_count);
    v("RevisedMaxKeepAliveCount", s.revised_max_keep_alive_count);
}

struct ModifySubscriptionRequest {
    static constexpr std::string_view type_name = "ModifySubscriptionRequest";
    static constexpr uint32_t binary_encoding_id = 793;
    RequestHeader request_header{};
    uint32_t subscription_id = 0;
    double requested_publishing_interval = 0;
    uint32_t requested_lifetime_count = 0;
    uint32_t requested_max_keep_alive_count = 0;
    uint32_t max_notifications_per_publish = 0;
    uint8_t priority = 0;
};
template <class V>
void fields(V& v, ModifySubscriptionRequest& s) {
    v("RequestHeader", s.request_header);
    v("SubscriptionId", s.subscription_id);
    v("RequestedPublishingInterval", s.requested_publishing_interval);
    v("RequestedLifetimeCount", s.requested_lifetime_count);
    v("RequestedMaxKeepAliveCount", s.requested_max_keep_alive_count);
    v("MaxNotificationsPerPublish", s.max_notifications_per_publish);
    v("Priority", s.priority);
}

struct ModifySubscriptionResponse {
    static constexpr std::string_view type_name = "ModifySubscriptionResponse";
    static constexpr uint32_t binary_encoding_id = 796;
    ResponseHeader response_header{};
    double revised_publishing_interval = 0;
    uint32_t revised_lifetime_count = 0;
    uint32_t revised_max_keep_alive_count = 0;
};
template <class V>
void fields(V& v, ModifySubscriptionResponse& s) {
    v("ResponseHeader", s.response_header);
    v("RevisedPublishingInterval", s.revised_publishing_interval);
    v("RevisedLifetimeCount", s.revised_lifetime_count);
    v("RevisedMaxKeepAliveCount", s.revised_max_keep_alive_count);
}

struct SetPublishingModeRequest {
    static constexpr std::string_view type_name = "SetPublishingModeRequest";
    static constexpr uint32_t binary_encoding_id = 799;
    RequestHeader request_header{};
    bool publishing_enabled = true;
    std::vector<uint32_t> subscription_ids;
};
template <class V>
void fields(V& v, SetPublishingModeRequest& s) {
    v("RequestHeader", s.request_header);
    v("PublishingEnabled", s.publishing_enabled);
    v("SubscriptionIds", s.subscription_ids);
}

// The responses that carry only per-item status codes share one layout but keep their own
// names and encoding ids.
template <uint32_t EncodingId>
struct StatusResultsResponse {
    static constexpr uint32_t binary_encoding_id = EncodingId;
    ResponseHeader response_header{};
    std::vector<StatusCode> results{};
    std::vector<DiagnosticInfo> diagnostic_infos{};
};
template <class V, uint32_t EncodingId>
void fields(V& v, StatusResultsResponse<EncodingId>& s) {
    v("ResponseHeader", s.response_header);
    v("Results", s.results);
    v("DiagnosticInfos", s.diagnostic_infos);
}

struct SetPublishingModeResponse : StatusResultsResponse<802> {
    static constexpr std::string_view type_name = "SetPublishingModeResponse";
};

struct DeleteSubscriptionsRequest {
    static constexpr std::string_view type_name = "DeleteSubscriptionsRequest";
    static constexpr uint32_t binary_encoding_id = 847;
    RequestHeader request_header{};
    std::vector<uint32_t> subscription_ids;
};
template <class V>
void fields(V& v, DeleteSubscriptionsRequest& s) {
    v("RequestHeader", s.request_header);
    v("SubscriptionIds", s.subscription_ids);
}

struct DeleteSubscriptionsResponse : StatusResultsResponse<850> {
    static constexpr std::string_view type_name = "DeleteSubscriptionsResponse";
};

struct TransferResult {
    static constexpr std::string_view type_name = "TransferResult";
    StatusCode status_code{};
    std::vector<uint32_t> available_sequence_numbers;
};
template <class V>
void fields(V& v, TransferResult& s) {
    v("StatusCode", s.status_code);
    v("AvailableSequenceNumbers", s.available_sequence_numbers);
}

struct TransferSubscriptionsRequest {
    static constexpr std::string_view type_name = "TransferSubscriptionsRequest";
    static constexpr uint32_t binary_encoding_id = 841;
    RequestHeader request_header{};
    std::vector<uint32_t> subscription_ids;
    bool send_initial_values = false;
};
template <class V>
void fields(V& v, TransferSubscriptionsRequest& s) {
    v("RequestHeader", s.request_header);
    v("SubscriptionIds", s.subscription_ids);
    v("SendInitialValues", s.send_initial_values);
}

struct TransferSubscriptionsResponse {
    static constexpr std::string_view type_name = "TransferSubscriptionsResponse";
    static constexpr uint32_t binary_encoding_id = 844;
    ResponseHeader response_header{};
    std::vector<TransferResult> results{};
    std::vector<DiagnosticInfo> diagnostic_infos{};
};
template <class V>
void fields(V& v, TransferSubscriptionsResponse& s) {
    v("ResponseHeader", s.response_header);
    v("Results", s.results);
    v("DiagnosticInfos", s.diagnostic_infos);
}

// ---- Monitored items ------------------------------------------------------------------------

struct DataChangeFilter {
    static constexpr std::string_view type_name = "DataChangeFilter";
    static constexpr uint32_t binary_encoding_id = 724;
    DataChangeTrigger trigger = DataChangeTrigger::StatusValue;
    DeadbandType deadband_type = DeadbandType::None;
    double deadband_value = 0;
};
template <class V>
void fields(V& v, DataChangeFilter& s) {
    v("Trigger", s.trigger);
    v("DeadbandType", s.deadband_type);
    v("DeadbandValue", s.deadband_value);
}

struct MonitoringParameters {
    static constexpr std::string_view type_name = "MonitoringParameters";
    uint32_t client_handle = 0;
    double sampling_interval = -1;
    ExtensionObject filter{};
    uint32_t queue_size = 1;
    bool discard_oldest = true;
};
template <class V>
void fields(V& v, MonitoringParameters& s) {
    v("ClientHandle", s.client_handle);
    v("SamplingInterval", s.sampling_interval);
    v("Filter", s.filter);
    v("QueueSize", s.queue_size);
    v("DiscardOldest", s.discard_oldest);
}

struct MonitoredItemCreateRequest {
    static constexpr std::string_view type_name = "MonitoredItemCreateRequest";
    static constexpr uint32_t binary_encoding_id = 745;
    ReadValueId item_to_monitor{};
    MonitoringMode monitoring_mode = MonitoringMode::Reporting;
    MonitoringParameters requested_parameters{};
};
template <class V>
void fields(V& v, MonitoredItemCreateRequest& s) {
    v("ItemToMonitor", s.item_to_monitor);
    v("MonitoringMode", s.monitoring_mode);
    v("RequestedParameters", s.requested_parameters);
}

struct MonitoredItemCreateResult {
    static constexpr std::string_view type_name = "MonitoredItemCreateResult";
    StatusCode status_code{};
    uint32_t monitored_item_id = 0;
    double revised_sampling_interval = 0;
    uint32_t revised_queue_size = 0;
    ExtensionObject filter_result{};
};
template <class V>
void fields(V& v, MonitoredItemCreateResult& s) {
    v("StatusCode", s.status_code);
    v("MonitoredItemId", s.monitored_item_id);
    v("RevisedSamplingInterval", s.revised_sampling_interval);
    v("RevisedQueueSize", s.revised_queue_size);
    v("FilterResult", s.filter_result);
}

struct CreateMonitoredItemsRequest {
    static constexpr std::string_view type_name = "CreateMonitoredItemsRequest";
    static constexpr uint32_t binary_encoding_id = 751;
    RequestHeader request_header{};
    uint32_t subscription_id = 0;
    TimestampsToReturn timestamps_to_return = TimestampsToReturn::Both;
    std::vector<MonitoredItemCreateRequest> items_to_create{};
};
template <class V>
void fields(V& v, CreateMonitoredItemsRequest& s) {
    v("RequestHeader", s.request_header);
    v("SubscriptionId", s.subscription_id);
    v("TimestampsToReturn", s.timestamps_to_return);
    v("ItemsToCreate", s.items_to_create);
}

struct CreateMonitoredItemsResponse {
    static constexpr std::string_view type_name = "CreateMonitoredItemsResponse";
    static constexpr uint32_t binary_encoding_id = 754;
    ResponseHeader response_header{};
    std::vector<MonitoredItemCreateResult> results{};
    std::vector<DiagnosticInfo> diagnostic_infos{};
};
template <class V>
void fields(V& v, CreateMonitoredItemsResponse& s) {
    v("ResponseHeader", s.response_header);
    v("Results", s.results);
    v("DiagnosticInfos", s.diagnostic_infos);
}

struct MonitoredItemModifyRequest {
    static constexpr std::string_view type_name = "MonitoredItemModifyRequest";
    uint32_t monitored_item_id = 0;
    MonitoringParameters requested_parameters{};
};
template <class V>
void fields(V& v, MonitoredItemModifyRequest& s) {
    v("MonitoredItemId", s.monitored_item_id);
    v("RequestedParameters", s.requested_parameters);
}

struct MonitoredItemModifyResult {
    static constexpr std::string_view type_name = "MonitoredItemModifyResult";
    StatusCode status_code{};
    double revised_sampling_interval = 0;
    uint32_t revised_queue_size = 0;
    ExtensionObject filter_result{};
};
template <class V>
void fields(V& v, MonitoredItemModifyResult& s) {
    v("StatusCode", s.status_code);
    v("RevisedSamplingInterval", s.revised_sampling_interval);
    v("RevisedQueueSize", s.revised_queue_size);
    v("FilterResult", s.filter_result);
}

struct ModifyMonitoredItemsRequest {
    static constexpr std::string_view type_name = "ModifyMonitoredItemsRequest";
    static constexpr uint32_t binary_encoding_id = 763;
    RequestHeader request_header{};
    uint32_t subscription_id = 0;
    TimestampsToReturn timestamps_to_return = TimestampsToReturn::Both;
    std::vector<MonitoredItemModifyRequest> items_to_modify{};
};
template <class V>
void fields(V& v, ModifyMonitoredItemsRequest& s) {
    v("RequestHeader", s.request_header);
    v("SubscriptionId", s.subscription_id);
    v("TimestampsToReturn", s.timestamps_to_return);
    v("ItemsToModify", s.items_to_modify);
}

struct ModifyMonitoredItemsResponse {
    static constexpr std::string_view type_name = "ModifyMonitoredItemsResponse";
    static constexpr uint32_t binary_encoding_id = 766;
    ResponseHeader response_header{};
    std::vector<MonitoredItemModifyResult> results{};
    std::vector<DiagnosticInfo> diagnostic_infos{};
};
template <class V>
void fields(V& v, ModifyMonitoredItemsResponse& s) {
    v("ResponseHeader", s.response_header);
    v("Results", s.results);
    v("DiagnosticInfos", s.diagnostic_infos);
}

struct SetMonitoringModeRequest {
    static constexpr std::string_view type_name = "SetMonitoringModeRequest";
    static constexpr uint32_t binary_encoding_id = 769;
    RequestHeader request_header{};
    uint32_t subscription_id = 0;
    MonitoringMode monitoring_mode = MonitoringMode::Reporting;
    std::vector<uint32_t> monitored_item_ids;
};
template <class V>
void fields(V& v, SetMonitoringModeRequest& s) {
    v("RequestHeader", s.request_header);
    v("SubscriptionId", s.subscription_id);
    v("MonitoringMode", s.monitoring_mode);
    v("MonitoredItemIds", s.monitored_item_ids);
}

struct SetMonitoringModeResponse : StatusResultsResponse<772> {
    static constexpr std::string_view type_name = "SetMonitoringModeResponse";
};

struct DeleteMonitoredItemsRequest {
    static constexpr std::string_view type_name = "DeleteMonitoredItemsRequest";
    static constexpr uint32_t binary_encoding_id = 781;
    RequestHeader request_header{};
    uint32_t subscription_id = 0;
    std::vector<uint32_t> monitored_item_ids;
};
template <class V>
void fields(V& v, DeleteMonitoredItemsRequest& s) {
    v("RequestHeader", s.request_header);
    v("SubscriptionId", s.subscription_id);
    v("MonitoredItemIds", s.monitored_item_ids);
}

struct DeleteMonitoredItemsResponse : StatusResultsResponse<784> {
    static constexpr std::string_view type_name = "DeleteMonitoredItemsResponse";
};

// ---- Publishing -----------------------------------------------------------------------------

struct SubscriptionAcknowledgement {
    static constexpr std::string_view type_name = "SubscriptionAcknowledgement";
    static constexpr uint32_t binary_encoding_id = 823;
    uint32_t subscription_id = 0;
    uint32_t sequence_number = 0;
};
template <class V>
void fields(V& v, SubscriptionAcknowledgement& s) {
    v("SubscriptionId", s.subscription_id);
    v("SequenceNumber", s.sequence_number);
}

struct NotificationMessage {
    static constexpr std::string_view type_name = "NotificationMessage";
    static constexpr uint32_t binary_encoding_id = 805;
    uint32_t sequence_number = 0;
    DateTime publish_time{};
    std::vector<ExtensionObject> notification_data{};
};
template <class V>
void fields(V& v, NotificationMessage& s) {
    v("SequenceNumber", s.sequence_number);
    v("PublishTime", s.publish_time);
    v("NotificationData", s.notification_data);
}

struct MonitoredItemNotification {
    static constexpr std::string_view type_name = "MonitoredItemNotification";
    uint32_t client_handle = 0;
    DataValue value{};
};
template <class V>
void fields(V& v, MonitoredItemNotification& s) {
    v("ClientHandle", s.client_handle);
    v("Value", s.value);
}

struct DataChangeNotification {
    static constexpr std::string_view type_name = "DataChangeNotification";
    static constexpr uint32_t binary_encoding_id = 811;
    std::vector<MonitoredItemNotification> monitored_items{};
    std::vector<DiagnosticInfo> diagnostic_infos{};
};
template <class V>
void fields(V& v, DataChangeNotification& s) {
    v("MonitoredItems", s.monitored_items);
    v("DiagnosticInfos", s.diagnostic_infos);
}

struct StatusChangeNotification {
    static constexpr std::string_view type_name = "StatusChangeNotification";
    static constexpr uint32_t binary_encoding_id = 820;
    StatusCode status{};
    DiagnosticInfo diagnostic_info{};
};
template <class V>
void fields(V& v, StatusChangeNotification& s) {
    v("Status", s.status);
    v("DiagnosticInfo", s.diagnostic_info);
}

struct PublishRequest {
    static constexpr std::string_view type_name = "PublishRequest";
    static constexpr uint32_t binary_encoding_id = 826;
    RequestHeader request_header{};
    std::vector<SubscriptionAcknowledgement> subscription_acknowledgements{};
};
template <class V>
void fields(V& v, PublishRequest& s) {
    v("RequestHeader", s.request_header);
    v("SubscriptionAcknowledgements", s.subscription_acknowledgements);
}

struct PublishResponse {
    static constexpr std::string_view type_name = "PublishResponse";
    static constexpr uint32_t binary_encoding_id = 829;
    ResponseHeader response_header{};
    uint32_t subscription_id = 0;
    std::vector<uint32_t> available_sequence_numbers;
    bool more_notifications = false;
    NotificationMessage notification_message{};
    std::vector<StatusCode> results{};
    std::vector<DiagnosticInfo> diagnostic_infos{};
};
template <class V>
void fields(V& v, PublishResponse& s) {
    v("ResponseHeader", s.response_header);
    v("SubscriptionId", s.subscription_id);
    v("AvailableSequenceNumbers", s.available_sequence_numbers);
    v("MoreNotifications", s.more_notifications);
    v("NotificationMessage", s.notification_message);
    v("Results", s.results);
    v("DiagnosticInfos", s.diagnostic_infos);
}

struct RepublishRequest {
    static constexpr std::string_view type_name = "RepublishRequest";
    static constexpr uint32_t binary_encoding_id = 832;
    RequestHeader request_header{};
    uint32_t subscription_id = 0;
    uint32_t retransmit_sequence_number = 0;
};
template <class V>
void fields(V& v, RepublishRequest& s) {
    v("RequestHeader", s.request_header);
    v("SubscriptionId", s.subscription_id);
    v("RetransmitSequenceNumber", s.retransmit_sequence_number);
}

struct RepublishResponse {
    static constexpr std::string_view type_name = "RepublishResponse";
    static constexpr uint32_t binary_encoding_id = 835;
    ResponseHeader response_header{};
    NotificationMessage notification_message{};
};
template <class V>
void fields(V& v, RepublishResponse& s) {
    v("ResponseHeader", s.response_header);
    v("NotificationMessage", s.notification_message);
}

// ---- Server status --------------------------------------------------------------------------

struct BuildInfo {
    static constexpr std::string_view type_name = "BuildInfo";
    static constexpr uint32_t binary_encoding_id = 340;
    std::string product_uri{};
    std::string manufacturer_name{};
    std::string product_name{};
    std::string software_version{};
    std::string build_number{};
    DateTime build_date{};
};
template <class V>
void fields(V& v, BuildInfo& s) {
    v("ProductUri", s.product_uri);
    v("ManufacturerName", s.manufacturer_name);
    v("ProductName", s.product_name);
    v("SoftwareVersion", s.software_version);
    v("BuildNumber", s.build_number);
    v("BuildDate", s.build_date);
}

struct ServerStatusDataType {
    static constexpr std::string_view type_name = "ServerStatusDataType";
    static constexpr uint32_t binary_encoding_id = 864;
    DateTime start_time{};
    DateTime current_time{};
    ServerState state = ServerState::Running;
    BuildInfo build_info{};
    uint32_t seconds_till_shutdown = 0;
    LocalizedText shutdown_reason{};
};
template <class V>
void fields(V& v, ServerStatusDataType& s) {
    v("StartTime", s.start_time);
    v("CurrentTime", s.current_time);
    v("State", s.state);
    v("BuildInfo", s.build_info);
    v("SecondsTillShutdown", s.seconds_till_shutdown);
    v("ShutdownReason", s.shutdown_reason);
}

// Every top-level service message, for tables keyed by binary encoding id.
template <class... T>
struct TypeList {};
using ServiceMessages = TypeList<
    ServiceFault, OpenSecureChannelRequest, OpenSecureChannelResponse, CloseSecureChannelRequest,
    CloseSecureChannelResponse, GetEndpointsRequest, GetEndpointsResponse, FindServersRequest,
    FindServersResponse, CreateSessionRequest, CreateSessionResponse, ActivateSessionRequest,
    ActivateSessionResponse, CloseSessionRequest, CloseSessionResponse, BrowseRequest,
    BrowseResponse, BrowseNextRequest, BrowseNextResponse, TranslateBrowsePathsToNodeIdsRequest,
    TranslateBrowsePathsToNodeIdsResponse, RegisterNodesRequest, RegisterNodesResponse,
    UnregisterNodesRequest, UnregisterNodesResponse, ReadRequest, ReadResponse, WriteRequest,
    WriteResponse, CreateSubscriptionRequest, CreateSubscriptionResponse, ModifySubscriptionRequest,
    ModifySubscriptionResponse, SetPublishingModeRequest, SetPublishingModeResponse,
    DeleteSubscriptionsRequest, DeleteSubscriptionsResponse, TransferSubscriptionsRequest,
    TransferSubscriptionsResponse, CreateMonitoredItemsRequest, CreateMonitoredItemsResponse,
    ModifyMonitoredItemsRequest, ModifyMonitoredItemsResponse, SetMonitoringModeRequest,
    SetMonitoringModeResponse, DeleteMonitoredItemsRequest, DeleteMonitoredItemsResponse,
    PublishRequest, PublishResponse, RepublishRequest, RepublishResponse, HistoryReadRequest,
    HistoryReadResponse, CallRequest, CallResponse>;

// The name of a service message's binary encoding id ("ReadRequest"), empty when unknown.
std::string_view message_type_name(uint32_t binary_encoding_id);

}  // namespace opcua
