// Our OPC UA client against an independent server (node-opcua, tests/interop/server.js).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "node_peer.hpp"
#include "opcua/client.hpp"
#include "opcua/print.hpp"
#include "opcua/transport.hpp"

namespace {

using namespace std::chrono_literals;
using opcua::NodeId;
using opcua::StatusError;
using opcua::Variant;
namespace status = opcua::status;

NodeId node(const std::string& name) {
    return NodeId(2, name);
}

std::string printed(const Variant& value) {
    std::string out;
    opcua::print(out, value);
    return out;
}

// Waits until `condition` holds or `timeout` passes; the condition is checked under `mutex`.
bool wait_for(std::mutex& mutex, std::condition_variable& changed,
              std::chrono::milliseconds timeout, const std::function<bool()>& condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, condition);
}

// Collects the data changes of one subscription.
struct Changes {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<opcua::DataChange> received;

    opcua::DataChangeCallback callback() {
        return [this](const opcua::DataChange& change) {
            std::lock_guard lock(mutex);
            received.push_back(change);
            changed.notify_all();
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return received.size();
    }
    bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout) {
        return wait_for(mutex, changed, timeout, [&] { return received.size() >= count; });
    }
};

// One shared node-opcua server for the tests that do not restart it. Browse results are capped
// at 40 references and reads and writes at 100 nodes per call, so the client's continuation
// point handling and splitting are exercised on every browse, read and write of the bulk folder.
class ClientInterop : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new interop::NodeServer({"--max-refs=40", "--max-continuation-points=3",
                                           "--max-nodes-per-read=100", "--max-nodes-per-write=100",
                                           "--tick=50"});
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { client_.connect(server_->endpoint()); }

    static interop::NodeServer* server_;
    opcua::Client client_;
};
interop::NodeServer* ClientInterop::server_ = nullptr;

TEST_F(ClientInterop, ConnectReadsNamespacesAndOperationLimits) {
    EXPECT_EQ(client_.state(), opcua::ConnectionState::Connected);
    auto namespaces = client_.namespace_array();
    ASSERT_GE(namespaces.size(), 3u);
    EXPECT_EQ(namespaces[0], "http://opcfoundation.org/UA/");
    EXPECT_EQ(namespaces[2], "urn:workbench:interop");
    auto limits = client_.operation_limits();
    EXPECT_EQ(limits.max_nodes_per_read, 100u);
    EXPECT_EQ(limits.max_nodes_per_write, 100u);
    EXPECT_EQ(limits.max_browse_continuation_points, 3u);
}

TEST_F(ClientInterop, EndpointUrlThatDiffersFromTheAdvertisedOneStillConnects) {
    // The server advertises its host name; we dial "localhost" and keep dialling it.
    opcua::Client other;
    other.connect("opc.tcp://localhost:" + std::to_string(server_->port()) + "/UA/Test");
    EXPECT_TRUE(other.read_value(node("Int32")).holds<int32_t>());
}

TEST_F(ClientInterop, BrowseFollowsContinuationPointsThroughTheBulkFolder) {
    auto references = client_.browse(node("T1"));
    ASSERT_EQ(references.size(), 250u);
    std::set<std::string> names;
    for (const auto& reference : references) {
        names.insert(reference.browse_name.name);
        EXPECT_EQ(reference.node_class, opcua::NodeClass::Variable);
    }
    EXPECT_EQ(names.size(), 250u);
    EXPECT_TRUE(names.count("T1.V0000"));
    EXPECT_TRUE(names.count("T1.V0249"));
}

TEST_F(ClientInterop, BrowseOfMoreNodesThanContinuationPointsCompletesEveryNode) {
    // Four folders of more than 40 references each with only three continuation points per
    // session: a single request would leave one node with BadNoContinuationPoints.
    std::vector<opcua::BrowseDescription> nodes;
    for (int i = 0; i < 4; ++i) {
        opcua::BrowseDescription description;
        description.node_id = node("T1");
        description.reference_type_id = NodeId(0, 33u);
        nodes.push_back(description);
    }
    auto results = client_.browse(nodes);
    ASSERT_EQ(results.size(), 4u);
    for (const auto& result : results) {
        EXPECT_EQ(result.status_code, status::Good) << opcua::status_name(result.status_code);
        EXPECT_EQ(result.references.size(), 250u);
    }
}

TEST_F(ClientInterop, BrowseOfAnUnknownNodeSaysWhichNode) {
    try {
        client_.browse(node("NoSuchFolder"));
        FAIL() << "browse of an unknown node succeeded";
    } catch (const StatusError& error) {
        EXPECT_EQ(error.status(), status::BadNodeIdUnknown);
        EXPECT_NE(std::string(error.what()).find("ns=2;s=NoSuchFolder"), std::string::npos)
            << error.what();
    }
}

TEST_F(ClientInterop, ReadsEveryBuiltinScalarTypeAndArrays) {
    opcua::DiagnosticInfo diagnostic;
    diagnostic.symbolic_id = 7;
    diagnostic.additional_info = "info";
    const std::vector<std::pair<std::string, Variant>> expected = {
        {"Scalars.Boolean", true},
        {"Scalars.SByte", int8_t{-100}},
        {"Scalars.Byte", uint8_t{200}},
        {"Scalars.Int16", int16_t{-30000}},
        {"Scalars.UInt16", uint16_t{60000}},
        {"Scalars.Int32", int32_t{-2000000000}},
        {"Scalars.UInt32", uint32_t{4000000000u}},
        {"Scalars.Int64", int64_t{-8589934591}},
        {"Scalars.UInt64", uint64_t{0x123456789abcdef0u}},
        {"Scalars.Float", 1.5f},
        {"Scalars.Double", 3.141592653589793},
        {"Scalars.String", "grüße"},
        {"Scalars.DateTime", opcua::DateTime::from_unix_nanoseconds(1704164645678000000)},
        {"Scalars.Guid", opcua::Guid::parse("72962B91-FA75-4AE6-8D28-B404DC7DAF63")},
        {"Scalars.ByteString", opcua::ByteString({0, 1, 2, 254, 255})},
        {"Scalars.XmlElement", opcua::XmlElement{"<a>b</a>"}},
        {"Scalars.NodeId", NodeId(3, "Hello")},
        {"Scalars.ExpandedNodeId", opcua::ExpandedNodeId(NodeId(0, 1234u))},
        {"Scalars.StatusCode", status::BadTypeMismatch},
        {"Scalars.QualifiedName", opcua::QualifiedName{2, "Qn"}},
        {"Scalars.LocalizedText", opcua::LocalizedText{"en", "Hello"}},
        {"Scalars.DiagnosticInfo", diagnostic},
        {"Array.Double", std::vector<double>{1.5, 2.5, 3.5, 4.5, 5.5}},
        {"Array.Int32", std::vector<int32_t>{-1, 0, 1, 2147483647}},
    };
    std::vector<NodeId> nodes;
    for (const auto& [name, _] : expected)
        nodes.push_back(node(name));
    auto values = client_.read_values(nodes);
    ASSERT_EQ(values.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(values[i].status, status::Good) << expected[i].first;
        EXPECT_EQ(values[i].value, expected[i].second)
            << expected[i].first << ": got " << printed(values[i].value) << ", expected "
            << printed(expected[i].second);
    }
}

TEST_F(ClientInterop, ReadsAStructureAsExtensionObjectAndOtherAttributes) {
    auto structure = client_.read_value(node("Scalars.ExtensionObject"));
    const auto* object = structure.get_if<opcua::ExtensionObject>();
    ASSERT_NE(object, nullptr) << printed(structure);
    auto build_info = opcua::from_extension_object<opcua::BuildInfo>(*object);
    ASSERT_TRUE(build_info.has_value());
    EXPECT_EQ(build_info->product_name, "interop");
    EXPECT_EQ(build_info->build_number, "7");

    auto items = std::vector<opcua::ReadValueId>(3);
    items[0].node_id = node("Int32");
    items[0].attribute_id = static_cast<uint32_t>(opcua::AttributeId::DataType);
    items[1].node_id = node("Int32");
    items[1].attribute_id = static_cast<uint32_t>(opcua::AttributeId::DisplayName);
    items[2].node_id = node("Counter");
    items[2].attribute_id = static_cast<uint32_t>(opcua::AttributeId::UserAccessLevel);
    auto values = client_.read(items);
    EXPECT_EQ(values[0].value, Variant(NodeId(0, 6u)));
    EXPECT_EQ(values[1].value, Variant(opcua::LocalizedText{"", "Int32"}));
    EXPECT_EQ(values[2].value, Variant(uint8_t{1}));  // CurrentRead only
}

TEST_F(ClientInterop, ReadFailuresArePerItemAndNamed) {
    auto values = client_.read_values({node("NotReadable"), node("Nowhere"), node("Int32")});
    EXPECT_EQ(values[0].status, status::BadNotReadable);
    EXPECT_EQ(values[1].status, status::BadNodeIdUnknown);
    EXPECT_EQ(values[2].status, status::Good);
    try {
        client_.read_value(node("NotReadable"));
        FAIL() << "read of a non-readable variable succeeded";
    } catch (const StatusError& error) {
        EXPECT_EQ(error.status(), status::BadNotReadable);
        EXPECT_NE(std::string(error.what()).find("BadNotReadable"), std::string::npos);
    }
}

TEST_F(ClientInterop, ReadAndWriteOfMoreNodesThanTheServerAllowsAreSplit) {
    std::vector<NodeId> nodes;
    std::vector<opcua::WriteValue> writes;
    for (int i = 0; i < 250; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "T1.V%04d", i);
        nodes.push_back(node(name));
        opcua::WriteValue write;
        write.node_id = node(name);
        write.value.value = 1000.0 + i;
        writes.push_back(write);
    }
    auto statuses = client_.write(writes);
    ASSERT_EQ(statuses.size(), 250u);
    for (auto written : statuses)
        EXPECT_EQ(written, status::Good);
    auto values = client_.read_values(nodes);
    ASSERT_EQ(values.size(), 250u);
    for (int i = 0; i < 250; ++i)
        EXPECT_EQ(values[i].value, Variant(1000.0 + i)) << i;
}

TEST_F(ClientInterop, WriteOfADoubleIntoAnInt32NodeIsRefusedClearly) {
    try {
        client_.write_value(node("Int32"), 3.5);
        FAIL() << "the server accepted a Double for an Int32 variable";
    } catch (const StatusError& error) {
        EXPECT_EQ(error.status(), status::BadTypeMismatch);
        std::string what = error.what();
        for (const char* part : {"Double", "ns=2;s=Int32", "BadTypeMismatch", "refused"}) {
            EXPECT_NE(what.find(part), std::string::npos) << "\"" << what << "\" lacks " << part;
        }
    }
    client_.write_value(node("Int32"), int32_t{7});
    EXPECT_EQ(client_.read_value(node("Int32")), Variant(int32_t{7}));
}

TEST_F(ClientInterop, WritesValuesOfEveryBuiltinScalarType) {
    const std::vector<std::pair<std::string, Variant>> writes = {
        {"Scalars.Boolean", false},
        {"Scalars.SByte", int8_t{5}},
        {"Scalars.Byte", uint8_t{6}},
        {"Scalars.Int16", int16_t{-7}},
        {"Scalars.UInt16", uint16_t{8}},
        {"Scalars.Int32", int32_t{-9}},
        {"Scalars.UInt32", uint32_t{10}},
        {"Scalars.Int64", int64_t{-1} << 40},
        {"Scalars.UInt64", uint64_t{1} << 63},
        {"Scalars.Float", 0.25f},
        {"Scalars.Double", -2.5e-300},
        {"Scalars.String", "changed"},
        {"Scalars.DateTime", opcua::DateTime::from_unix_nanoseconds(1000000000)},
        {"Scalars.Guid", opcua::Guid::parse("00000001-0002-0003-0405-060708090A0B")},
        {"Scalars.ByteString", opcua::ByteString({9, 8, 7})},
        {"Scalars.XmlElement", opcua::XmlElement{"<b/>"}},
        {"Scalars.NodeId", NodeId(1, 77u)},
        {"Scalars.ExpandedNodeId", opcua::ExpandedNodeId(NodeId(2, "x"))},
        {"Scalars.StatusCode", status::GoodNoData},
        {"Scalars.QualifiedName", opcua::QualifiedName{0, "Other"}},
        {"Scalars.LocalizedText", opcua::LocalizedText{"de", "Hallo"}},
        {"Array.Double", std::vector<double>{9, 8, 7}},
    };
    for (const auto& [name, value] : writes) {
        SCOPED_TRACE(name);
        client_.write_value(node(name), value);
        EXPECT_EQ(client_.read_value(node(name)), value) << printed(client_.read_value(node(name)));
    }
}

TEST_F(ClientInterop, SubscriptionDeliversDataChanges) {
    Changes changes;
    auto subscription =
        client_.create_subscription({.publishing_interval_ms = 50}, changes.callback());
    // Device.Serial never changes: only its initial value can arrive, even when it comes back
    // before CreateMonitoredItems has returned.
    auto results =
        client_.create_monitored_items(subscription, {{.node_id = node("Counter")},
                                                      {.node_id = node("Setpoint")},
                                                      {.node_id = node("Nowhere")},
                                                      {.node_id = node("Device.Serial")}});
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].status, status::Good);
    EXPECT_EQ(results[1].status, status::Good);
    EXPECT_EQ(results[2].status, status::BadNodeIdUnknown);
    EXPECT_EQ(results[3].status, status::Good);

    client_.write_value(node("Setpoint"), 12.5);
    ASSERT_TRUE(wait_for(changes.mutex, changes.changed, 5s, [&] {
        int counter_changes = 0;
        bool setpoint = false;
        bool serial = false;
        for (const auto& change : changes.received) {
            EXPECT_EQ(change.subscription, subscription);
            if (change.item == results[0].item) {
                EXPECT_EQ(change.node_id, node("Counter"));
                ++counter_changes;
            }
            setpoint =
                setpoint || (change.item == results[1].item && change.value.value == Variant(12.5));
            serial = serial ||
                     (change.item == results[3].item && change.value.value == Variant("SN-0001"));
        }
        return counter_changes >= 3 && setpoint && serial;
    }));

    client_.delete_monitored_items(subscription, {results[0].item});
    client_.delete_subscription(subscription);
    EXPECT_THROW(client_.delete_subscription(subscription), StatusError);
}

// A callback may delete its own subscription: the call returns on the thread that delivers, and
// no later change of that subscription reaches the callback, not even the other items' initial
// values that came in the same Publish response.
TEST_F(ClientInterop, ACallbackMayDeleteItsOwnSubscription) {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<uint32_t> subscription{0};
    std::atomic<int> calls{0};
    bool deleted = false;
    auto handle =
        client_.create_subscription({.publishing_interval_ms = 50}, [&](const opcua::DataChange&) {
            if (++calls > 1)
                return;
            client_.delete_subscription(subscription);
            std::lock_guard lock(mutex);
            deleted = true;
            changed.notify_all();
        });
    subscription = handle;
    client_.create_monitored_items(handle, {{.node_id = node("Counter")},
                                            {.node_id = node("Setpoint")},
                                            {.node_id = node("Device.Serial")}});
    ASSERT_TRUE(wait_for(mutex, changed, 5s, [&] { return deleted; }));
    std::this_thread::sleep_for(300ms);  // six ticks of Counter
    EXPECT_EQ(calls, 1);
    EXPECT_THROW(client_.delete_subscription(handle), StatusError);
}

// The raw layer fills in the request header, the session's token among it, so a bare request
// is served; the answer comes back as the service's own response type.
TEST_F(ClientInterop, RawServiceCallsCarryTheSession) {
    static_assert(std::is_same_v<opcua::ResponseTo<opcua::ReadRequest>, opcua::ReadResponse>);
    static_assert(!opcua::ServiceRequest<opcua::CreateSessionRequest>);
    static_assert(!opcua::ServiceRequest<opcua::ReadResponse>);

    opcua::ReadRequest read;
    read.nodes_to_read.push_back({.node_id = NodeId(opcua::id::Server_NamespaceArray)});
    auto values = client_.service(read);
    ASSERT_EQ(values.results.size(), 1u);
    const auto* names = values.results[0].value.get_if<std::vector<std::string>>();
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(*names, client_.namespace_array());

    opcua::CreateSubscriptionRequest create;
    create.requested_publishing_interval = 100;
    create.publishing_enabled = true;
    auto created = client_.service(create);
    opcua::DeleteSubscriptionsRequest remove;
    remove.subscription_ids = {created.subscription_id};
    auto removed = client_.service(remove, 2s);
    EXPECT_EQ(removed.results, std::vector<opcua::StatusCode>{status::Good});
}

TEST_F(ClientInterop, CallsAMethodAndReadsItsArguments) {
    const auto device = node("Device");
    const auto multiply = node("Device.Multiply");
    EXPECT_EQ(client_.call(device, multiply, {Variant(3.0), Variant(4.0)}),
              std::vector<Variant>{Variant(12.0)});

    try {
        client_.call(device, multiply, {Variant(3.0)});
        FAIL() << "a call one input short was accepted";
    } catch (const opcua::MethodCallError& error) {
        EXPECT_EQ(error.status(), status::BadArgumentsMissing) << error.what();
        EXPECT_NE(std::string(error.what()).find("ns=2;s=Device.Multiply"), std::string::npos);
    }
    auto results = client_.call(
        {opcua::CallMethodRequest{device, multiply, {Variant(3.0), Variant("x")}},
         opcua::CallMethodRequest{node("Setpoint"), multiply, {Variant(3.0), Variant(4.0)}}});
    ASSERT_EQ(results.size(), 2u);
    // node-opcua gives the whole call BadTypeMismatch, and a result per input.
    EXPECT_EQ(results[0].status_code, status::BadTypeMismatch);
    EXPECT_EQ(results[0].input_argument_results,
              (std::vector<opcua::StatusCode>{status::Good, status::BadTypeMismatch}));
    EXPECT_TRUE(results[1].status_code.is_bad());

    // The method's properties as node-opcua encodes them.
    opcua::BrowseOptions properties;
    properties.reference_type = NodeId(opcua::id::HasProperty);
    auto refs = client_.browse(multiply, properties);
    auto input = std::find_if(refs.begin(), refs.end(), [](const auto& ref) {
        return ref.browse_name.name == "InputArguments";
    });
    ASSERT_NE(input, refs.end());
    auto value = client_.read_value(input->node_id.node_id);
    const auto* list = value.get_if<std::vector<opcua::ExtensionObject>>();
    ASSERT_NE(list, nullptr) << printed(value);
    ASSERT_EQ(list->size(), 2u);
    auto a = opcua::from_extension_object<opcua::Argument>((*list)[0]);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name, "a");
    EXPECT_EQ(a->data_type, NodeId(opcua::id::Double));
}

TEST_F(ClientInterop, ASecondConnectIsRefusedAndTheClientKeepsWorking) {
    try {
        client_.connect(server_->endpoint());
        FAIL() << "a connected client connected again";
    } catch (const StatusError& error) {
        EXPECT_EQ(error.status(), status::BadInvalidState) << error.what();
    }
    Changes changes;
    auto subscription =
        client_.create_subscription({.publishing_interval_ms = 50}, changes.callback());
    client_.create_monitored_items(subscription, {{.node_id = node("Counter")}});
    EXPECT_TRUE(changes.wait_for_count(2, 5s));
    EXPECT_EQ(client_.state(), opcua::ConnectionState::Connected);
}

TEST_F(ClientInterop, OneClientServesAPollLoopAndWritesFromTwoThreadsAtOnce) {
    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            try {
                client_.write_value(node("Setpoint"), double(i));
            } catch (const StatusError&) {
                ++failures;
            }
        }
        writing = false;
    });
    int reads = 0;
    std::vector<NodeId> nodes{node("Counter"), node("Setpoint"), node("T1.V0001")};
    while (writing) {
        auto values = client_.read_values(nodes);
        ASSERT_EQ(values.size(), 3u);
        for (const auto& value : values)
            ASSERT_EQ(value.status, status::Good);
        ++reads;
    }
    writer.join();
    EXPECT_EQ(failures, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(client_.read_value(node("Setpoint")), Variant(199.0));
}

TEST_F(ClientInterop, ShortTokenLifetimeIsRenewedWhileCallsGoOn) {
    // node-opcua grants at least 2.5 s and logs a token that outlives 125 % of its lifetime
    // unrenewed; the client renews at 75 % of what it grants.
    opcua::Client client({.secure_channel_lifetime = 1000ms});
    client.connect(server_->endpoint());
    auto end = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_EQ(client.read_values({node("Counter")}).at(0).status, status::Good);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(client.state(), opcua::ConnectionState::Connected);
    auto log = server_->log();
    EXPECT_EQ(log.find("has really expired"), std::string::npos) << log;
}

TEST(ClientChunking, ReadOfTwentyThousandValuesTravelsInChunksBothWays) {
    // 20,000 nodes in two requests of node-opcua's limit of 10,000: each request (~200 kB)
    // and each response (~260 kB) spans several chunks of the negotiated sizes.
    interop::NodeServer server({"--tick=0"});
    opcua::Client client;
    client.connect(server.endpoint());
    std::vector<NodeId> nodes;
    for (int i = 0; i < 20000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "T1.V%04d", i % 250);
        nodes.push_back(node(name));
    }
    auto values = client.read_values(nodes);
    ASSERT_EQ(values.size(), 20000u);
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(values[i].value, Variant(double(i % 250))) << i;
    }
}

// ---- Connection failures ----------------------------------------------------------------------

// A TCP listener on 127.0.0.1 that accepts connections and never says a word.
class SilentListener {
  public:
    SilentListener() : listener_("127.0.0.1", 0) {
        thread_ = std::thread([this] {
            while (auto socket = listener_.accept())
                accepted_.push_back(std::move(*socket));
        });
    }
    ~SilentListener() {
        listener_.close();
        thread_.join();
    }
    uint16_t port() const { return listener_.port(); }

  private:
    opcua::tcp::Listener listener_;
    std::vector<opcua::tcp::Socket> accepted_;
    std::thread thread_;
};

uint16_t closed_port() {
    opcua::tcp::Listener probe("127.0.0.1", 0);
    return probe.port();  // closed again when `probe` goes
}

TEST(ClientConnect, FailsFastAndClearlyOnBadEndpoints) {
    SilentListener silent;
    struct Case {
        std::string url;
        opcua::StatusCode status;
        std::string mentions;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:4840", status::BadTcpEndpointUrlInvalid, "http://127.0.0.1:4840"},
        {"opc.tcp://", status::BadTcpEndpointUrlInvalid, "opc.tcp://"},
        {"opc.tcp://127.0.0.1:notaport", status::BadTcpEndpointUrlInvalid, "notaport"},
        {"opc.tcp://127.0.0.1:" + std::to_string(closed_port()), status::BadCommunicationError,
         "127.0.0.1"},
        {"opc.tcp://127.0.0.1:" + std::to_string(silent.port()), status::BadTimeout, "timed out"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.url);
        opcua::Client client({.connect_timeout = 1000ms});
        auto start = std::chrono::steady_clock::now();
        try {
            client.connect(test.url);
            ADD_FAILURE() << "connected";
        } catch (const StatusError& error) {
            EXPECT_EQ(error.status(), test.status)
                << opcua::status_name(error.status()) << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find(test.mentions), std::string::npos)
                << error.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_EQ(client.state(), opcua::ConnectionState::Disconnected);
    }
}

TEST(ClientConnect, CallsWithoutAConnectionSaySo) {
    opcua::Client client;
    try {
        client.read_values({node("Counter")});
        FAIL() << "read without a connection succeeded";
    } catch (const StatusError& error) {
        EXPECT_EQ(error.status(), status::BadServerNotConnected);
    }
}

// ---- Lost connections -------------------------------------------------------------------------

struct StateLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<opcua::ConnectionState> states;

    std::function<void(opcua::ConnectionState)> callback() {
        return [this](opcua::ConnectionState state) {
            std::lock_guard lock(mutex);
            states.push_back(state);
            changed.notify_all();
        };
    }
    // Waits for `state` to follow the state last waited for, so no brief state is missed.
    bool wait_for_state(opcua::ConnectionState state, std::chrono::milliseconds timeout) {
        return wait_for(mutex, changed, timeout, [&] {
            auto found = std::find(states.begin() + std::ptrdiff_t(seen), states.end(), state);
            if (found == states.end())
                return false;
            seen = std::size_t(found - states.begin()) + 1;
            return true;
        });
    }
    std::size_t seen = 0;
};

TEST(ClientReconnect, ServerRestartRestoresTheSessionAndTheSubscription) {
    interop::NodeServer server({"--tick=50"});
    // The observers outlive the clients, whose destructors still report Disconnected.
    StateLog states;
    StateLog manual_states;
    Changes changes;
    opcua::ClientSettings fast{.keep_alive_interval = 500ms, .keep_alive_timeout = 1000ms};
    opcua::Client client(fast);
    client.set_state_callback(states.callback());
    client.connect(server.endpoint());

    auto manual_settings = fast;
    manual_settings.auto_reconnect = false;
    opcua::Client manual(manual_settings);
    manual.set_state_callback(manual_states.callback());
    manual.connect(server.endpoint());

    auto subscription =
        client.create_subscription({.publishing_interval_ms = 50}, changes.callback());
    auto items = client.create_monitored_items(subscription, {{.node_id = node("Counter")}});
    ASSERT_EQ(items.at(0).status, status::Good);
    ASSERT_TRUE(changes.wait_for_count(2, 5s));

    server.restart(300ms);
    ASSERT_TRUE(states.wait_for_state(opcua::ConnectionState::Reconnecting, 10s));
    ASSERT_TRUE(states.wait_for_state(opcua::ConnectionState::Connected, 20s));
    auto before = changes.count();
    ASSERT_TRUE(changes.wait_for_count(before + 2, 10s)) << "no data changes after the restart";
    {
        std::lock_guard lock(changes.mutex);
        const auto& last = changes.received.back();
        EXPECT_EQ(last.subscription, subscription);
        EXPECT_EQ(last.item, items[0].item);
    }
    EXPECT_EQ(client.read_value(node("Int32")), Variant(int32_t{42}));

    // Without automatic reconnect the client reports the loss and stays down.
    ASSERT_TRUE(manual_states.wait_for_state(opcua::ConnectionState::Disconnected, 10s));
    try {
        manual.read_values({node("Counter")});
        FAIL() << "read on a lost connection succeeded";
    } catch (const StatusError& error) {
        EXPECT_EQ(error.status(), status::BadServerNotConnected);
    }
    manual.disconnect();
    manual.connect(server.endpoint());
    EXPECT_EQ(manual.read_value(node("Int32")), Variant(int32_t{42}));
}

TEST(ClientReconnect, ASilentServerIsDetectedByKeepAliveAndTheSessionIsReactivated) {
    interop::NodeServer server({"--tick=50"});
    StateLog states;
    Changes changes;
    opcua::Client client({.keep_alive_interval = 300ms, .keep_alive_timeout = 500ms});
    client.set_state_callback(states.callback());
    client.connect(server.endpoint());
    auto subscription =
        client.create_subscription({.publishing_interval_ms = 50}, changes.callback());
    client.create_monitored_items(subscription, {{.node_id = node("Counter")}});
    ASSERT_TRUE(changes.wait_for_count(2, 5s));

    server.freeze();
    ASSERT_TRUE(states.wait_for_state(opcua::ConnectionState::Reconnecting, 5s));
    server.thaw();
    ASSERT_TRUE(states.wait_for_state(opcua::ConnectionState::Connected, 15s));
    auto before = changes.count();
    ASSERT_TRUE(changes.wait_for_count(before + 2, 10s))
        << "no data changes after the server woke up";
}

}  // namespace
