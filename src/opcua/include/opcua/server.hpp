#pragma once
// The OPC UA server: the standard address space, the services a generic client uses, and an API
// for the process that hosts variables in it (folders, variables, value batches, client writes).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "opcua/messages.hpp"
#include "opcua/node_ids.hpp"
#include "opcua/types.hpp"

namespace opcua {

// Every limit is a setting; the defaults suit a gateway with a few clients.
struct ServerLimits {
    uint32_t receive_buffer_size = 65535;
    uint32_t send_buffer_size = 65535;
    uint32_t max_message_size = 16u * 1024u * 1024u;
    uint32_t max_chunk_count = 4096;
    uint32_t max_connections = 64;
    uint32_t max_sessions = 64;
    uint32_t max_subscriptions_per_session = 32;
    uint32_t max_monitored_items_per_subscription = 20000;
    uint32_t max_publish_requests_per_session = 10;
    uint32_t max_continuation_points_per_session = 16;
    uint32_t max_references_per_browse =
        1000;  // per node and response, before a continuation point
    uint32_t max_nodes_per_read = 50000;
    uint32_t max_nodes_per_write = 10000;
    uint32_t max_nodes_per_browse = 5000;
    uint32_t max_nodes_per_register = 5000;
    uint32_t max_nodes_per_translate = 5000;
    uint32_t max_monitored_items_per_call = 10000;
    uint32_t max_nodes_per_history_read = 1000;
    uint32_t max_nodes_per_method_call = 1000;
    // Call requests of one connection waiting while another runs; beyond it a Call gets
    // BadTooManyOperations.
    uint32_t max_queued_calls_per_connection = 16;
    // Values of one node in one HistoryRead response, and of all its nodes together (shared
    // evenly, at least one each); more continue in a continuation point.
    uint32_t max_history_values_per_node = 10'000;
    uint32_t max_history_values_per_response = 100'000;
    // For the services that take a list without a limit of their own (subscription and item
    // ids, Publish acknowledgements).
    uint32_t max_operations_per_request = 10000;
    // Across all sessions: items beyond it get BadTooManyMonitoredItems.
    uint32_t max_monitored_items = 100'000;
    // Across all items, the sum of their queue sizes: a requested queue is revised down to what
    // is left, and an item is refused (BadResourceUnavailable) when not even one value fits.
    uint32_t max_queued_samples = 1'000'000;
    // Notification messages kept for Republish until acknowledged, across all subscriptions;
    // beyond it a subscription lets its own oldest kept messages go.
    uint32_t max_retransmission_bytes = 64u * 1024u * 1024u;
    // Memory that decoding one request may take (arrays and strings); beyond it the request
    // gets BadRequestTooLarge.
    uint32_t max_request_decoded_bytes = 32u * 1024u * 1024u;
    // Memory of one connection: its responses waiting to be sent plus the request being
    // decoded. A request that does not fit in what is left gets BadResourceUnavailable.
    uint32_t max_connection_memory_bytes = 48u * 1024u * 1024u;
    // Responses waiting for a client that does not read them; beyond it the connection is
    // closed. At least one largest message fits.
    uint32_t max_send_queue_bytes = 32u * 1024u * 1024u;
    // A client that takes none of the bytes sent to it for this long is closed.
    uint32_t send_timeout_ms = 10'000;
    double min_session_timeout_ms = 1000;
    // A session outlives its connection by at most its timeout, so a long one holds a slot.
    double max_session_timeout_ms = 600'000;
    double min_publishing_interval_ms = 20;
    double min_sampling_interval_ms = 20;
    uint32_t max_secure_channel_lifetime_ms = 3'600'000;
    // A connection that has not completed Hello and OpenSecureChannel within this time is closed.
    uint32_t handshake_timeout_ms = 10'000;
    // When every connection slot is taken, the oldest connection that has had no session for
    // this long is closed to make room for a new client.
    uint32_t sessionless_grace_ms = 5'000;
};

struct ServerConfig {
    std::string host = "127.0.0.1";
    uint16_t port = 4840;       // 0 picks a free port; see Server::port()
    std::string endpoint_path;  // "/gateway" gives opc.tcp://host:port/gateway
    std::string application_uri = "urn:workbench:opcua:server";
    std::string product_uri = "urn:workbench:opcua";
    std::string application_name = "Workbench OPC UA Server";
    std::string manufacturer_name = "Workbench";
    std::string software_version = "1.0";
    std::string build_number = "1";
    ServerLimits limits;
};

struct ValueUpdate {
    NodeId node_id;
    Variant value;
    StatusCode status;
    DateTime source_timestamp;
};

// Called for each client write of a variable's Value, with the value already converted to the
// variable's data type; Good stores the value, any other status goes back to the client.
using WriteHandler = std::function<StatusCode(const NodeId& node_id, const Variant& value)>;

// One call of a method, its inputs already converted to the declared argument types.
struct MethodCall {
    NodeId object_id;
    NodeId method_id;
    NodeId session_id;  // the calling session, for a handler that decides who may call
    std::vector<Variant> inputs;
};

struct MethodOutcome {
    StatusCode status;             // BadUserAccessDenied when the caller may not call it
    std::vector<Variant> outputs;  // one per declared output when Good
};

// Runs a method. The calls of one connection run one after another on a thread of their own:
// a long method (seconds) delays that connection's later calls, not its other requests nor
// other connections; the server's stop() waits for a running handler to return. A StatusError
// it throws is the call's status.
using MethodHandler = std::function<MethodOutcome(const MethodCall& call)>;

class Server {
  public:
    explicit Server(ServerConfig config);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts listening and serving on threads of its own; throws StatusError when the address
    // cannot be bound. A stopped server is not started again: create a new one.
    void start();
    // Closes every connection and joins the threads; idempotent.
    void stop();
    // The port actually bound (useful when 0 was asked), 0 before start().
    uint16_t port() const;
    // "opc.tcp://host:port/path".
    std::string endpoint_url() const;

    // Registers a namespace URI and returns its index; 0 is the standard namespace and 1 this
    // server's application URI, so the first call returns 2. A known URI returns its index.
    uint16_t add_namespace(std::string uri);

    // Adds an Organizes-referenced folder below `parent`; both calls are safe while serving and
    // children are browsed in insertion order. They throw std::invalid_argument for an unknown
    // parent or an id already in use. `name` is the browse name (in the id's namespace) and the
    // display name.
    void add_folder(const NodeId& parent, const NodeId& id, const std::string& name);
    // Adds a BaseDataVariableType variable of data type `data_type` (a namespace-0 data type id
    // such as NodeId(id::Double)) as a component of `parent`.
    void add_variable(const NodeId& parent, const NodeId& id, const std::string& name,
                      const NodeId& data_type, const Variant& initial, bool writable);
    // Sets a variable's AccessLevel and UserAccessLevel to CurrentRead, plus CurrentWrite when
    // writable. Throws std::invalid_argument when the node is not a variable.
    void set_writable(const NodeId& id, bool writable);
    // Keeps the last `depth` values of a Double variable (every value of every set_values batch
    // and of every client write, with its source time stamp and status) for HistoryRead of raw
    // values: its Historizing attribute becomes true and its access levels gain HistoryRead. A
    // new depth keeps the newest values that fit; 0 forgets the history and ends historizing.
    // Storage grows with the values, 24 bytes each. Throws std::invalid_argument when the node
    // is not a variable of data type Double.
    void set_historizing(const NodeId& id, std::size_t depth);
    struct HistoryUsage {
        std::size_t variables = 0;
        std::size_t samples = 0;  // values kept
        std::size_t bytes = 0;    // storage reserved for them
    };
    // What the histories of all variables hold now.
    HistoryUsage history_usage() const;

    // Applies all updates at once: no Read and no data-change sample sees part of a batch. A
    // monitored item that samples on change (sampling interval 0) samples every value of every
    // batch.
    // Throws std::invalid_argument, and changes nothing, when a node is not a variable.
    void set_values(const std::vector<ValueUpdate>& batch);

    void set_write_handler(WriteHandler handler);

    // Adds a method as a component of the object `parent`, executable, with properties
    // InputArguments and OutputArguments listing `inputs` and `outputs` (a property is left out
    // when its list is empty; their ids are the method's id with ".InputArguments" or
    // ".OutputArguments" appended). A call is checked against the inputs before the handler
    // runs: BadArgumentsMissing, BadTooManyArguments, or BadInvalidArgument with BadTypeMismatch
    // for each input that does not convert exactly to its declared type. Throws
    // std::invalid_argument when the parent is not an object or the id is in use.
    void add_method(const NodeId& parent, const NodeId& id, const std::string& name,
                    std::vector<Argument> inputs, std::vector<Argument> outputs,
                    MethodHandler handler);
    // Sets Executable and UserExecutable; calls of a method that is not executable get
    // BadNotExecutable. Throws std::invalid_argument when the node is not a method.
    void set_executable(const NodeId& method, bool executable);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace opcua
