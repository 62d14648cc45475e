#pragma once
// Status codes: the 32-bit result of every service and operation.
#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace opcua {

// Info bits of a value's status: InfoType DataValue (bits 10-11 = 01) and, of its bits, Overflow.
namespace info_bits {
inline constexpr uint32_t data_value = 0x0400;
inline constexpr uint32_t overflow = 0x0080;
}  // namespace info_bits

struct StatusCode {
    uint32_t code = 0;

    constexpr StatusCode() = default;
    constexpr StatusCode(uint32_t value) : code(value) {}  // NOLINT: codes are plain numbers too
    // The two top bits carry the severity: 00 good, 01 uncertain, 10 and 11 bad.
    constexpr bool is_good() const { return (code & 0xC0000000u) == 0; }
    constexpr bool is_uncertain() const { return (code & 0xC0000000u) == 0x40000000u; }
    constexpr bool is_bad() const { return (code & 0x80000000u) != 0; }
    // The code without its info bits (the low 16 bits), as the named codes are written.
    constexpr StatusCode without_info_bits() const { return StatusCode(code & 0xFFFF0000u); }
    // A monitored item's value that follows (or replaces) values its full queue dropped.
    constexpr bool has_overflow() const {
        return (code & 0x0C00u) == info_bits::data_value && (code & info_bits::overflow) != 0;
    }
    friend constexpr bool operator==(StatusCode, StatusCode) = default;
};

// The symbolic name ("BadNodeIdUnknown"), or the hexadecimal value for codes we do not name.
std::string status_name(StatusCode status);

// A failure that carries the status code the peer should hear about.
class StatusError : public std::runtime_error {
  public:
    StatusError(StatusCode status, const std::string& what)
        : std::runtime_error(what), status_(status) {}
    StatusCode status() const { return status_; }

  private:
    StatusCode status_;
};

namespace status {
inline constexpr StatusCode Good{0x00000000};
inline constexpr StatusCode GoodNoData{0x00A50000};
inline constexpr StatusCode UncertainLastUsableValue{0x40900000};
inline constexpr StatusCode UncertainNoCommunicationLastUsableValue{0x408F0000};
inline constexpr StatusCode Bad{0x80000000};
inline constexpr StatusCode BadUnexpectedError{0x80010000};
inline constexpr StatusCode BadInternalError{0x80020000};
inline constexpr StatusCode BadOutOfMemory{0x80030000};
inline constexpr StatusCode BadResourceUnavailable{0x80040000};
inline constexpr StatusCode BadCommunicationError{0x80050000};
inline constexpr StatusCode BadEncodingError{0x80060000};
inline constexpr StatusCode BadDecodingError{0x80070000};
inline constexpr StatusCode BadEncodingLimitsExceeded{0x80080000};
inline constexpr StatusCode BadRequestTooLarge{0x80B80000};
inline constexpr StatusCode BadResponseTooLarge{0x80B90000};
inline constexpr StatusCode BadUnknownResponse{0x80090000};
inline constexpr StatusCode BadTimeout{0x800A0000};
inline constexpr StatusCode BadServiceUnsupported{0x800B0000};
inline constexpr StatusCode BadShutdown{0x800C0000};
inline constexpr StatusCode BadServerNotConnected{0x800D0000};
inline constexpr StatusCode BadServerHalted{0x800E0000};
inline constexpr StatusCode BadNothingToDo{0x800F0000};
inline constexpr StatusCode BadTooManyOperations{0x80100000};
inline constexpr StatusCode BadDataTypeIdUnknown{0x80110000};
inline constexpr StatusCode BadCertificateInvalid{0x80120000};
inline constexpr StatusCode BadSecurityChecksFailed{0x80130000};
inline constexpr StatusCode BadUserAccessDenied{0x801F0000};
inline constexpr StatusCode BadIdentityTokenInvalid{0x80200000};
inline constexpr StatusCode BadIdentityTokenRejected{0x80210000};
inline constexpr StatusCode BadSecureChannelIdInvalid{0x80220000};
inline constexpr StatusCode BadNonceInvalid{0x80240000};
inline constexpr StatusCode BadSessionIdInvalid{0x80250000};
inline constexpr StatusCode BadSessionClosed{0x80260000};
inline constexpr StatusCode BadSessionNotActivated{0x80270000};
inline constexpr StatusCode BadSubscriptionIdInvalid{0x80280000};
inline constexpr StatusCode BadRequestHeaderInvalid{0x802A0000};
inline constexpr StatusCode BadTimestampsToReturnInvalid{0x802B0000};
inline constexpr StatusCode BadNoCommunication{0x80310000};
inline constexpr StatusCode BadWaitingForInitialData{0x80320000};
inline constexpr StatusCode BadNodeIdInvalid{0x80330000};
inline constexpr StatusCode BadNodeIdUnknown{0x80340000};
inline constexpr StatusCode BadAttributeIdInvalid{0x80350000};
inline constexpr StatusCode BadIndexRangeInvalid{0x80360000};
inline constexpr StatusCode BadNotReadable{0x803A0000};
inline constexpr StatusCode BadNotWritable{0x803B0000};
inline constexpr StatusCode BadOutOfRange{0x803C0000};
inline constexpr StatusCode BadNotSupported{0x803D0000};
inline constexpr StatusCode BadNotFound{0x803E0000};
inline constexpr StatusCode BadMonitoringModeInvalid{0x80410000};
inline constexpr StatusCode BadMonitoredItemIdInvalid{0x80420000};
inline constexpr StatusCode BadMonitoredItemFilterUnsupported{0x80440000};
inline constexpr StatusCode BadBrowseNameInvalid{0x80600000};
inline constexpr StatusCode BadDataEncodingInvalid{0x80380000};
inline constexpr StatusCode BadContinuationPointInvalid{0x804A0000};
inline constexpr StatusCode BadNoContinuationPoints{0x804B0000};
inline constexpr StatusCode BadReferenceTypeIdInvalid{0x804C0000};
inline constexpr StatusCode BadBrowseDirectionInvalid{0x804D0000};
inline constexpr StatusCode BadSecurityModeRejected{0x80540000};
inline constexpr StatusCode BadSecurityPolicyRejected{0x80550000};
inline constexpr StatusCode BadTooManySessions{0x80560000};
inline constexpr StatusCode BadApplicationSignatureInvalid{0x80580000};
inline constexpr StatusCode BadNodeClassInvalid{0x805F0000};
inline constexpr StatusCode BadNoMatch{0x806F0000};
inline constexpr StatusCode BadViewIdUnknown{0x806B0000};
inline constexpr StatusCode BadMaxAgeInvalid{0x80700000};
inline constexpr StatusCode BadWriteNotSupported{0x80730000};
inline constexpr StatusCode BadTypeMismatch{0x80740000};
inline constexpr StatusCode BadTooManySubscriptions{0x80770000};
inline constexpr StatusCode BadTooManyPublishRequests{0x80780000};
inline constexpr StatusCode BadNoSubscription{0x80790000};
inline constexpr StatusCode BadSequenceNumberUnknown{0x807A0000};
inline constexpr StatusCode BadMessageNotAvailable{0x807B0000};
inline constexpr StatusCode BadTcpMessageTypeInvalid{0x807E0000};
inline constexpr StatusCode BadTcpSecureChannelUnknown{0x807F0000};
inline constexpr StatusCode BadTcpMessageTooLarge{0x80800000};
inline constexpr StatusCode BadTcpNotEnoughResources{0x80810000};
inline constexpr StatusCode BadTcpInternalError{0x80820000};
inline constexpr StatusCode BadTcpEndpointUrlInvalid{0x80830000};
inline constexpr StatusCode BadRequestInterrupted{0x80840000};
inline constexpr StatusCode BadRequestTimeout{0x80850000};
inline constexpr StatusCode BadSecureChannelClosed{0x80860000};
inline constexpr StatusCode BadSecureChannelTokenUnknown{0x80870000};
inline constexpr StatusCode BadSequenceNumberInvalid{0x80880000};
inline constexpr StatusCode BadConnectionClosed{0x80AE0000};
inline constexpr StatusCode BadInvalidState{0x80AF0000};
inline constexpr StatusCode BadProtocolVersionUnsupported{0x80BE0000};
inline constexpr StatusCode BadTooManyMonitoredItems{0x80DB0000};
}  // namespace status

}  // namespace opcua
