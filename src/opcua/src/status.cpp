#include "opcua/status.hpp"

#include <array>
#include <cstdio>
#include <string_view>

namespace opcua {
namespace {

struct NamedStatus {
    StatusCode status;
    std::string_view name;
};

constexpr std::array known_statuses{
    NamedStatus{status::Good, "Good"},
    NamedStatus{status::GoodNoData, "GoodNoData"},
    NamedStatus{status::UncertainLastUsableValue, "UncertainLastUsableValue"},
    NamedStatus{status::UncertainNoCommunicationLastUsableValue,
                "UncertainNoCommunicationLastUsableValue"},
    NamedStatus{status::Bad, "Bad"},
    NamedStatus{status::BadUnexpectedError, "BadUnexpectedError"},
    NamedStatus{status::BadInternalError, "BadInternalError"},
    NamedStatus{status::BadOutOfMemory, "BadOutOfMemory"},
    NamedStatus{status::BadResourceUnavailable, "BadResourceUnavailable"},
    NamedStatus{status::BadCommunicationError, "BadCommunicationError"},
    NamedStatus{status::BadEncodingError, "BadEncodingError"},
    NamedStatus{status::BadDecodingError, "BadDecodingError"},
    NamedStatus{status::BadEncodingLimitsExceeded, "BadEncodingLimitsExceeded"},
    NamedStatus{status::BadRequestTooLarge, "BadRequestTooLarge"},
    NamedStatus{status::BadResponseTooLarge, "BadResponseTooLarge"},
    NamedStatus{status::BadUnknownResponse, "BadUnknownResponse"},
    NamedStatus{status::BadTimeout, "BadTimeout"},
    NamedStatus{status::BadServiceUnsupported, "BadServiceUnsupported"},
    NamedStatus{status::BadShutdown, "BadShutdown"},
    NamedStatus{status::BadServerNotConnected, "BadServerNotConnected"},
    NamedStatus{status::BadServerHalted, "BadServerHalted"},
    NamedStatus{status::BadNothingToDo, "BadNothingToDo"},
    NamedStatus{status::BadTooManyOperations, "BadTooManyOperations"},
    NamedStatus{status::BadDataTypeIdUnknown, "BadDataTypeIdUnknown"},
    NamedStatus{status::BadCertificateInvalid, "BadCertificateInvalid"},
    NamedStatus{status::BadSecurityChecksFailed, "BadSecurityChecksFailed"},
    NamedStatus{status::BadUserAccessDenied, "BadUserAccessDenied"},
    NamedStatus{status::BadIdentityTokenInvalid, "BadIdentityTokenInvalid"},
    NamedStatus{status::BadIdentityTokenRejected, "BadIdentityTokenRejected"},
    NamedStatus{status::BadSecureChannelIdInvalid, "BadSecureChannelIdInvalid"},
    NamedStatus{status::BadNonceInvalid, "BadNonceInvalid"},
    NamedStatus{status::BadSessionIdInvalid, "BadSessionIdInvalid"},
    NamedStatus{status::BadSessionClosed, "BadSessionClosed"},
    NamedStatus{status::BadSessionNotActivated, "BadSessionNotActivated"},
    NamedStatus{status::BadSubscriptionIdInvalid, "BadSubscriptionIdInvalid"},
    NamedStatus{status::BadRequestHeaderInvalid, "BadRequestHeaderInvalid"},
    NamedStatus{status::BadTimestampsToReturnInvalid, "BadTimestampsToReturnInvalid"},
    NamedStatus{status::BadNoCommunication, "BadNoCommunication"},
    NamedStatus{status::BadWaitingForInitialData, "BadWaitingForInitialData"},
    NamedStatus{status::BadNodeIdInvalid, "BadNodeIdInvalid"},
    NamedStatus{status::BadNodeIdUnknown, "BadNodeIdUnknown"},
    NamedStatus{status::BadAttributeIdInvalid, "BadAttributeIdInvalid"},
    NamedStatus{status::BadIndexRangeInvalid, "BadIndexRangeInvalid"},
    NamedStatus{status::BadNotReadable, "BadNotReadable"},
    NamedStatus{status::BadNotWritable, "BadNotWritable"},
    NamedStatus{status::BadOutOfRange, "BadOutOfRange"},
    NamedStatus{status::BadNotSupported, "BadNotSupported"},
    NamedStatus{status::BadNotFound, "BadNotFound"},
    NamedStatus{status::BadMonitoringModeInvalid, "BadMonitoringModeInvalid"},
    NamedStatus{status::BadMonitoredItemIdInvalid, "BadMonitoredItemIdInvalid"},
    NamedStatus{status::BadMonitoredItemFilterUnsupported, "BadMonitoredItemFilterUnsupported"},
    NamedStatus{status::BadBrowseNameInvalid, "BadBrowseNameInvalid"},
    NamedStatus{status::BadDataEncodingInvalid, "BadDataEncodingInvalid"},
    NamedStatus{status::BadContinuationPointInvalid, "BadContinuationPointInvalid"},
    NamedStatus{status::BadNoContinuationPoints, "BadNoContinuationPoints"},
    NamedStatus{status::BadReferenceTypeIdInvalid, "BadReferenceTypeIdInvalid"},
    NamedStatus{status::BadBrowseDirectionInvalid, "BadBrowseDirectionInvalid"},
    NamedStatus{status::BadSecurityModeRejected, "BadSecurityModeRejected"},
    NamedStatus{status::BadSecurityPolicyRejected, "BadSecurityPolicyRejected"},
    NamedStatus{status::BadTooManySessions, "BadTooManySessions"},
    NamedStatus{status::BadApplicationSignatureInvalid, "BadApplicationSignatureInvalid"},
    NamedStatus{status::BadNodeClassInvalid, "BadNodeClassInvalid"},
    NamedStatus{status::BadNoMatch, "BadNoMatch"},
    NamedStatus{status::BadViewIdUnknown, "BadViewIdUnknown"},
    NamedStatus{status::BadMaxAgeInvalid, "BadMaxAgeInvalid"},
    NamedStatus{status::BadWriteNotSupported, "BadWriteNotSupported"},
    NamedStatus{status::BadTypeMismatch, "BadTypeMismatch"},
    NamedStatus{status::BadTooManySubscriptions, "BadTooManySubscriptions"},
    NamedStatus{status::BadTooManyPublishRequests, "BadTooManyPublishRequests"},
    NamedStatus{status::BadNoSubscription, "BadNoSubscription"},
    NamedStatus{status::BadSequenceNumberUnknown, "BadSequenceNumberUnknown"},
    NamedStatus{status::BadMessageNotAvailable, "BadMessageNotAvailable"},
    NamedStatus{status::BadTcpMessageTypeInvalid, "BadTcpMessageTypeInvalid"},
    NamedStatus{status::BadTcpSecureChannelUnknown, "BadTcpSecureChannelUnknown"},
    NamedStatus{status::BadTcpMessageTooLarge, "BadTcpMessageTooLarge"},
    NamedStatus{status::BadTcpNotEnoughResources, "BadTcpNotEnoughResources"},
    NamedStatus{status::BadTcpInternalError, "BadTcpInternalError"},
    NamedStatus{status::BadTcpEndpointUrlInvalid, "BadTcpEndpointUrlInvalid"},
    NamedStatus{status::BadRequestInterrupted, "BadRequestInterrupted"},
    NamedStatus{status::BadRequestTimeout, "BadRequestTimeout"},
    NamedStatus{status::BadSecureChannelClosed, "BadSecureChannelClosed"},
    NamedStatus{status::BadSecureChannelTokenUnknown, "BadSecureChannelTokenUnknown"},
    NamedStatus{status::BadSequenceNumberInvalid, "BadSequenceNumberInvalid"},
    NamedStatus{status::BadConnectionClosed, "BadConnectionClosed"},
    NamedStatus{status::BadInvalidState, "BadInvalidState"},
    NamedStatus{status::BadProtocolVersionUnsupported, "BadProtocolVersionUnsupported"},
    NamedStatus{status::BadTooManyMonitoredItems, "BadTooManyMonitoredItems"},
};

}  // namespace

std::string status_name(StatusCode status) {
    auto plain = status.without_info_bits();
    auto overflowed = StatusCode(plain.code | info_bits::data_value | info_bits::overflow);
    for (const auto& known : known_statuses) {
        if (known.status == plain && (status == plain || status == overflowed)) {
            return std::string(known.name) + (status == plain ? "" : "#Overflow");
        }
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", status.code);
    return text;
}

}  // namespace opcua
