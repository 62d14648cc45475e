#pragma once
// ZEBLibrary: the data-hub client. It opens sources (one OPC UA session each), browses the
// children of a node, subscribes lists of variables as groups and hands back their latest values,
// and writes reals to them converted to each node's own data type.
//
// Every call returns a code or a handle instead of throwing: a code < 0 or ZEB_INVALID_HANDLE says
// the call failed, and the log (standard error, filtered by set_log_level) says why. One instance
// may be used from several threads at once: reads of a group answer from the values the
// subscription delivered and never wait for the network, so a write in flight on one thread does
// not hold up the poll loop of another.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zeb {

// Handles of sources, groups and subscribed items. Every handle is unique within one instance and
// never reused, so a handle kept after its release is refused instead of reaching another object.
using ZEB_HANDLE = std::int64_t;
inline constexpr ZEB_HANDLE ZEB_INVALID_HANDLE = -1;

// The data type of a variable. The numeric value of each enumerator is the OPC UA built-in type id
// (Boolean 1 ... DiagnosticInfo 25). A data type that is not itself built in is reported as the
// built-in type its supertypes lead to, looked up on the server: Duration as Double, UtcTime as
// DateTime, LocaleId as String, Counter as UInt32, enumerations as Int32, structures as
// ExtensionObject, BaseDataType as Variant. The abstract Number, Integer and UInteger, and any type
// whose supertypes cannot be followed, are the catch-all ZEB_DATATYPE_OTHER (0); so is every node
// that is not a variable.
enum class ZEB_DATATYPE : std::int32_t {
    ZEB_DATATYPE_OTHER = 0,
    ZEB_DATATYPE_BOOLEAN = 1,
    ZEB_DATATYPE_SBYTE = 2,
    ZEB_DATATYPE_BYTE = 3,
    ZEB_DATATYPE_INT16 = 4,
    ZEB_DATATYPE_UINT16 = 5,
    ZEB_DATATYPE_INT32 = 6,
    ZEB_DATATYPE_UINT32 = 7,
    ZEB_DATATYPE_INT64 = 8,
    ZEB_DATATYPE_UINT64 = 9,
    ZEB_DATATYPE_FLOAT = 10,
    ZEB_DATATYPE_DOUBLE = 11,
    ZEB_DATATYPE_STRING = 12,
    ZEB_DATATYPE_DATETIME = 13,
    ZEB_DATATYPE_GUID = 14,
    ZEB_DATATYPE_BYTESTRING = 15,
    ZEB_DATATYPE_XMLELEMENT = 16,
    ZEB_DATATYPE_NODEID = 17,
    ZEB_DATATYPE_EXPANDEDNODEID = 18,
    ZEB_DATATYPE_STATUSCODE = 19,
    ZEB_DATATYPE_QUALIFIEDNAME = 20,
    ZEB_DATATYPE_LOCALIZEDTEXT = 21,
    ZEB_DATATYPE_EXTENSIONOBJECT = 22,
    ZEB_DATATYPE_DATAVALUE = 23,
    ZEB_DATATYPE_VARIANT = 24,
    ZEB_DATATYPE_DIAGNOSTICINFO = 25,
};

// The numeric code of a data type (the built-in type id, 0 for the catch-all).
constexpr std::int32_t value(ZEB_DATATYPE type) {
    return static_cast<std::int32_t>(type);
}

// The node class of a browsed item; the numeric values are the OPC UA NodeClass mask bits.
enum class ZEB_NODETYPE : std::int32_t {
    ZEB_NODETYPE_UNSPECIFIED = 0,
    ZEB_NODETYPE_OBJECT = 1,
    ZEB_NODETYPE_VARIABLE = 2,
    ZEB_NODETYPE_METHOD = 4,
    ZEB_NODETYPE_OBJECTTYPE = 8,
    ZEB_NODETYPE_VARIABLETYPE = 16,
    ZEB_NODETYPE_REFERENCETYPE = 32,
    ZEB_NODETYPE_DATATYPE = 64,
    ZEB_NODETYPE_VIEW = 128,
};

// Which of the library's own diagnostics reach standard error; each level includes those above it.
enum class ZEB_LOG_LEVEL : std::int32_t {
    ZEB_LOG_LEVEL_DEBUG = 0,
    ZEB_LOG_LEVEL_INFO = 1,
    ZEB_LOG_LEVEL_WARN = 2,
    ZEB_LOG_LEVEL_ERROR = 3,
    ZEB_LOG_LEVEL_NONE = 4,
};

// Result codes. Success is ZEB_OK; every failure is negative.
inline constexpr int ZEB_OK = 0;
inline constexpr int ZEB_ERR_INVALID_HANDLE = -1;  // unknown, released or wrong kind of handle
inline constexpr int ZEB_ERR_BAD_ARGUMENT = -2;    // lists of different lengths, bad node name
inline constexpr int ZEB_ERR_NOT_CONNECTED = -3;   // the source's session is down right now
inline constexpr int ZEB_ERR_SERVICE_FAILED = -4;  // the server answered the service with a fault
inline constexpr int ZEB_ERR_REFUSED = -5;         // the server refused at least one item

// One child of a browsed node.
struct ZEB_BROWSE_ITEM {
    ZEB_NODETYPE node_type = ZEB_NODETYPE::ZEB_NODETYPE_UNSPECIFIED;
    bool is_readable = false;  // the CurrentRead bit of the user access level (variables only)
    ZEB_DATATYPE data_type = ZEB_DATATYPE::ZEB_DATATYPE_OTHER;  // variables only
    std::uint16_t namespace_index = 0;
    std::string node_name;  // the identifier as text: decimal digits for a numeric identifier
    std::string display_name;
};

// What subscribe_group needs to know of one variable: the node (namespace index and node name,
// which is read back as a numeric identifier when it is all decimal digits, otherwise as a string
// identifier) and its data type code, as browse_source reported them.
struct ZEB_TAG_RECORD {
    std::int32_t data_type = 0;
    std::uint16_t namespace_index = 0;
    std::string tag_name;
};

// The value of a subscribed item as the server sent it: a real (Float and Double), an integer
// (every integer type; a UInt64 above the Int64 range arrives as a real), a truth value, or a text
// (String, LocalizedText, QualifiedName, XmlElement, and the text form of every other type, arrays
// included). std::monostate when the server sent no value, for example with a bad status.
using ZEB_VARIANT = std::variant<std::monostate, double, std::int64_t, bool, std::string>;

struct ZEB_VALUE {
    ZEB_VARIANT value;
    std::uint32_t status = 0;  // the OPC UA status code of the value
};

// A time stamp of the server: UTC, in the 100 ns steps OPC UA counts in.
using ZEB_TIME =
    std::chrono::sys_time<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>;

// One value of a subscribed item as it was published, with the time stamps the server gave it.
struct ZEB_CHANGE {
    ZEB_VARIANT value;
    std::uint32_t status = 0;
    std::optional<ZEB_TIME> source_time;  // when the value came to be; none when not sent
    std::optional<ZEB_TIME> server_time;  // when the server last saw it; none when not sent
};

// The symbolic name of an OPC UA status code ("Good", "BadNodeIdUnknown"); the hexadecimal code
// ("0x80AB0000") for codes the library does not know by name.
std::string status_name(std::uint32_t status);

// The text of a real: the fewest significant digits that read back to the same real, positional
// with at least one digit after the point when the decimal exponent lies in -4..15 (1.0, 0.25),
// otherwise in exponent form with at least two exponent digits (1e-05, 1e+16); "nan", "inf".
std::string real_text(double x);

template <class Items>
struct ZEB_RESULT {
    int rst = ZEB_OK;
    Items items;
};

class ZEBLibrary {
  public:
    ZEBLibrary();
    ~ZEBLibrary();  // releases whatever destroy() has not released yet
    ZEBLibrary(const ZEBLibrary&) = delete;
    ZEBLibrary& operator=(const ZEBLibrary&) = delete;

    void set_log_level(ZEB_LOG_LEVEL level);

    // Connects to endpoint ("opc.tcp://host:port[/path]") and opens a session.
    //   security_mode: the message security mode; 0 = None (no signing, no encryption), the only
    //                  mode this library speaks; any other value is refused.
    //   sub_interval:  milliseconds; the publishing interval of every group of this source (0 asks
    //                  the server for its fastest).
    //   reconnect:     1 = when the connection breaks, the source reconnects by itself, opens a new
    //                  session and re-creates the subscriptions of its groups; 0 = it stays down.
    // ZEB_INVALID_HANDLE when the endpoint cannot be parsed or reached within a few seconds.
    ZEB_HANDLE create_source(int security_mode, std::string_view endpoint, int sub_interval,
                             int reconnect);

    // The children of the node (namespace_index, node_name) along forward hierarchical
    // references, every continuation point followed. max_references_per_node bounds the size of
    // each answer of the server (0 = the server's choice), never the number of items returned.
    // rst < 0 when the source is invalid or down, or the node does not exist.
    ZEB_RESULT<std::vector<ZEB_BROWSE_ITEM>> browse_source(ZEB_HANDLE source,
                                                           std::uint32_t max_references_per_node,
                                                           std::uint16_t namespace_index,
                                                           std::string_view node_name);

    // A named group of the source; its subscription is made by subscribe_group.
    ZEB_HANDLE create_group(ZEB_HANDLE source, std::string_view name);

    // Subscribes the records as one subscription at the source's interval, one monitored item per
    // record, and reads their current values once. Each item asks to hear of every value the
    // server publishes (sampling interval 0, a queue for the values of many periods, a new time
    // stamp counts as a change), so that take_group_changes misses none. Returns one handle per
    // record, in order; a record the server refuses keeps its handle and reads answer it with the
    // refusal's status. rst < 0 when the group is invalid or already subscribed, or the service
    // itself failed.
    ZEB_RESULT<std::vector<ZEB_HANDLE>> subscribe_group(ZEB_HANDLE group,
                                                        const std::vector<ZEB_TAG_RECORD>& records);

    // The latest value of each handle, in order: from the initial read, then from data changes.
    // rst < 0 while the source's connection is down, or for an invalid group; a handle that is not
    // of this group is answered with the status BadInvalidArgument.
    ZEB_RESULT<std::vector<ZEB_VALUE>> read_group_values(ZEB_HANDLE group,
                                                         const std::vector<ZEB_HANDLE>& handles);

    // Every value that arrived for each handle since the previous call for that handle, oldest
    // first, each handed over once: items[i] belongs to handles[i], empty when nothing arrived (or
    // the handle is not of this group, or is asked twice). The current value read at subscription
    // is not among them; the server's first notification of each item carries it. Values arrived
    // before a lost connection are still handed over while it is down. At most
    // max_pending_changes wait per handle; beyond that the oldest are dropped, with a warning once
    // the group's changes have been taken at least once (before that nobody is collecting them).
    // rst < 0 only for an invalid group.
    static constexpr std::size_t max_pending_changes = 2'000;
    ZEB_RESULT<std::vector<std::vector<ZEB_CHANGE>>> take_group_changes(
        ZEB_HANDLE group, const std::vector<ZEB_HANDLE>& handles);

    // Writes each real to its handle's node, converted to the node's data type: an integer type
    // takes only a whole number within its range, Boolean only 0 or 1, and a text type the real's
    // shortest text. A value that does not convert is not sent; its status is BadTypeMismatch
    // (not whole, or not a number) or BadOutOfRange. items: one status per handle, as the server
    // answered. rst is ZEB_OK only when the server took every value, ZEB_ERR_REFUSED when any was
    // refused, and below that when nothing could be sent.
    ZEB_RESULT<std::vector<std::uint32_t>> write_group_values(
        ZEB_HANDLE group, const std::vector<ZEB_HANDLE>& handles,
        const std::vector<double>& values);

    // Release a group (deleting its subscription on the server), a source (with its remaining
    // groups, closing its session), and finally everything. After destroy() every call is refused.
    int destroy_group(ZEB_HANDLE group);
    int destroy_source(ZEB_HANDLE source);
    int destroy();

  private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace zeb
