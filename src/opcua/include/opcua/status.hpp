/*
 * Wraps the 32-bit status code in a small value type whose tests read the severity bits and the
 * DataValue info bits. Every named code is listed once in an X-macro, and that list is turned into
 * constants in opcua::status. StatusError carries a code through an exception, so the place that
 * catches it can send that code to the peer. Because a StatusCode is built implicitly from a
 * number, named constants, raw values and test results mix freely.
 */
#pragma once
// Status codes: the 32-bit result of every service and operation.
#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace opcua {

// Info bits of a value's status: InfoType DataValue (bits 10-11 = 01) and, of its bits, Overflow.
namespace info_bits {
// InfoType is the two-bit field masked by 0x0C00. Only the DataValue setting gives meaning to low
// bits such as overflow.
inline constexpr uint32_t data_value = 0x0400;
inline constexpr uint32_t overflow = 0x0080;
}  // namespace info_bits

struct StatusCode {
    // Zero is Good, so a default-constructed StatusCode reports success.
    uint32_t code = 0;

    constexpr StatusCode() = default;
    // This constructor is implicit so that a uint32_t read off the wire or a status:: constant can
    // be passed wherever a StatusCode is taken.
    constexpr StatusCode(uint32_t value) : code(value) {}  // NOLINT: codes are plain numbers too
    // The two top bits carry the severity: 00 good, 01 uncertain, 10 and 11 bad.
    constexpr bool is_good() const { return (code & 0xC0000000u) == 0; }
    // For example, 0x40900000 masked with 0xC0000000 gives 0x40000000, so UncertainLastUsableValue
    // is uncertain and neither good nor bad.
    constexpr bool is_uncertain() const { return (code & 0xC0000000u) == 0x40000000u; }
    // Only the top bit is tested, so both severities 10 and 11 count as bad: 0xC0000000 is bad and
    // not uncertain.
    constexpr bool is_bad() const { return (code & 0x80000000u) != 0; }
    // The code without its info bits (the low 16 bits), as the named codes are written.
    constexpr StatusCode without_info_bits() const { return StatusCode(code & 0xFFFF0000u); }
    // A monitored item's value that follows (or replaces) values its full queue dropped.
    constexpr bool has_overflow() const {
        // Both conditions are needed. 0x00000480 masks to 0x0400 and has bit 7 set, so it reports
        // overflow. 0x00000080 has the bit but InfoType 00, so it does not.
        return (code & 0x0C00u) == info_bits::data_value && (code & info_bits::overflow) != 0;
    }
    // This compares all 32 bits, info bits included, so Good with overflow info (0x00000480) does
    // not equal status::Good. Strip the info bits with without_info_bits() before comparing
    // against a named code.
    friend constexpr bool operator==(StatusCode, StatusCode) = default;
};

// The symbolic name ("BadNodeIdUnknown"), or the hexadecimal value for codes we do not name.
std::string status_name(StatusCode status);

// A failure that carries the status code the peer should hear about.
class StatusError : public std::runtime_error {
  public:
    // what becomes the what() text for logs, and status is the code to report. They are kept apart
    // so that one catch can recover both.
    StatusError(StatusCode status, const std::string& what)
        : std::runtime_error(what), status_(status) {}
    StatusCode status() const { return status_; }

  private:
    // Set only by the constructor, and status() returns it by value.
    StatusCode status_;
};

// Every status code the stack names, with its value: one list for the constants below and the
// names status_name() gives.
#define OPCUA_STATUS_CODES(X)                              \
    X(Good, 0x00000000)                                    \
    X(GoodNoData, 0x00A50000)                              \
    X(GoodMoreData, 0x00A60000)                            \
    X(UncertainLastUsableValue, 0x40900000)                \
    X(UncertainNoCommunicationLastUsableValue, 0x408F0000) \
    X(Bad, 0x80000000)                                     \
    X(BadUnexpectedError, 0x80010000)                      \
    X(BadInternalError, 0x80020000)                        \
    X(BadOutOfMemory, 0x80030000)                          \
    X(BadResourceUnavailable, 0x80040000)                  \
    X(BadCommunicationError, 0x80050000)                   \
    X(BadEncodingError, 0x80060000)                        \
    X(BadDecodingError, 0x80070000)                        \
    X(BadEncodingLimitsExceeded, 0x80080000)               \
    X(BadRequestTooLarge, 0x80B80000)                      \
    X(BadResponseTooLarge, 0x80B90000)                     \
    X(BadUnknownResponse, 0x80090000)                      \
    X(BadTimeout, 0x800A0000)                              \
    X(BadServiceUnsupported, 0x800B0000)                   \
    X(BadShutdown, 0x800C0000)                             \
    X(BadServerNotConnected, 0x800D0000)                   \
    X(BadServerHalted, 0x800E0000)                         \
    X(BadNothingToDo, 0x800F0000)                          \
    X(BadTooManyOperations, 0x80100000)                    \
    X(BadDataTypeIdUnknown, 0x80110000)                    \
    X(BadCertificateInvalid, 0x80120000)                   \
    X(BadSecurityChecksFailed, 0x80130000)                 \
    X(BadUserAccessDenied, 0x801F0000)                     \
    X(BadIdentityTokenInvalid, 0x80200000)                 \
    X(BadIdentityTokenRejected, 0x80210000)                \
    X(BadSecureChannelIdInvalid, 0x80220000)               \
    X(BadNonceInvalid, 0x80240000)                         \
    X(BadSessionIdInvalid, 0x80250000)                     \
    X(BadSessionClosed, 0x80260000)                        \
    X(BadSessionNotActivated, 0x80270000)                  \
    X(BadSubscriptionIdInvalid, 0x80280000)                \
    X(BadRequestHeaderInvalid, 0x802A0000)                 \
    X(BadTimestampsToReturnInvalid, 0x802B0000)            \
    X(BadNoCommunication, 0x80310000)                      \
    X(BadWaitingForInitialData, 0x80320000)                \
    X(BadNodeIdInvalid, 0x80330000)                        \
    X(BadNodeIdUnknown, 0x80340000)                        \
    X(BadAttributeIdInvalid, 0x80350000)                   \
    X(BadIndexRangeInvalid, 0x80360000)                    \
    X(BadNotReadable, 0x803A0000)                          \
    X(BadNotWritable, 0x803B0000)                          \
    X(BadOutOfRange, 0x803C0000)                           \
    X(BadNotSupported, 0x803D0000)                         \
    X(BadNotFound, 0x803E0000)                             \
    X(BadMonitoringModeInvalid, 0x80410000)                \
    X(BadMonitoredItemIdInvalid, 0x80420000)               \
    X(BadMonitoredItemFilterUnsupported, 0x80440000)       \
    X(BadBrowseNameInvalid, 0x80600000)                    \
    X(BadDataEncodingInvalid, 0x80380000)                  \
    X(BadContinuationPointInvalid, 0x804A0000)             \
    X(BadNoContinuationPoints, 0x804B0000)                 \
    X(BadReferenceTypeIdInvalid, 0x804C0000)               \
    X(BadBrowseDirectionInvalid, 0x804D0000)               \
    X(BadSecurityModeRejected, 0x80540000)                 \
    X(BadSecurityPolicyRejected, 0x80550000)               \
    X(BadTooManySessions, 0x80560000)                      \
    X(BadApplicationSignatureInvalid, 0x80580000)          \
    X(BadNodeClassInvalid, 0x805F0000)                     \
    X(BadNoMatch, 0x806F0000)                              \
    X(BadViewIdUnknown, 0x806B0000)                        \
    X(BadMaxAgeInvalid, 0x80700000)                        \
    X(BadWriteNotSupported, 0x80730000)                    \
    X(BadTypeMismatch, 0x80740000)                         \
    X(BadTooManySubscriptions, 0x80770000)                 \
    X(BadTooManyPublishRequests, 0x80780000)               \
    X(BadNoSubscription, 0x80790000)                       \
    X(BadSequenceNumberUnknown, 0x807A0000)                \
    X(BadMessageNotAvailable, 0x807B0000)                  \
    X(BadTcpMessageTypeInvalid, 0x807E0000)                \
    X(BadTcpSecureChannelUnknown, 0x807F0000)              \
    X(BadTcpMessageTooLarge, 0x80800000)                   \
    X(BadTcpNotEnoughResources, 0x80810000)                \
    X(BadTcpInternalError, 0x80820000)                     \
    X(BadTcpEndpointUrlInvalid, 0x80830000)                \
    X(BadRequestInterrupted, 0x80840000)                   \
    X(BadRequestTimeout, 0x80850000)                       \
    X(BadSecureChannelClosed, 0x80860000)                  \
    X(BadSecureChannelTokenUnknown, 0x80870000)            \
    X(BadSequenceNumberInvalid, 0x80880000)                \
    X(BadInvalidArgument, 0x80AB0000)                      \
    X(BadConnectionClosed, 0x80AE0000)                     \
    X(BadInvalidState, 0x80AF0000)                         \
    X(BadProtocolVersionUnsupported, 0x80BE0000)           \
    X(BadHistoryOperationInvalid, 0x80710000)              \
    X(BadHistoryOperationUnsupported, 0x80720000)          \
    X(BadTimestampNotSupported, 0x80A10000)                \
    X(BadBoundNotFound, 0x80D70000)                        \
    X(BadBoundNotSupported, 0x80D80000)                    \
    X(BadTooManyMonitoredItems, 0x80DB0000)                \
    X(BadMethodInvalid, 0x80750000)                        \
    X(BadArgumentsMissing, 0x80760000)                     \
    X(BadTooManyArguments, 0x80E50000)                     \
    X(BadNotExecutable, 0x81110000)

namespace status {
// Each X(name, value) entry expands to an inline constexpr StatusCode, so X(BadTimeout,
// 0x800A0000) yields status::BadTimeout. Adding an entry to the list is enough to give that code a
// constant here.
#define OPCUA_STATUS_CONSTANT(name, value) inline constexpr StatusCode name{value};
// The helper macro is undefined right after this expansion, so its short name does not reach files
// that include this header. OPCUA_STATUS_CODES itself stays defined for other expansions.
OPCUA_STATUS_CODES(OPCUA_STATUS_CONSTANT)
#undef OPCUA_STATUS_CONSTANT
}  // namespace status

}  // namespace opcua
