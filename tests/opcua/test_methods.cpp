// Methods of our server called with our client: inputs and outputs, every refusal a call can
// get, the limit on calls per request, and the method nodes as a browsing client sees them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "opcua/client.hpp"
#include "opcua/server.hpp"

namespace opcua {
namespace {

// Nodes of namespace 2 that start() builds; Plant ends up with CV1 and the six methods below as
// its components, Other with none.
const NodeId plant(2, "Plant");
const NodeId other(2, "Other");  // an object without methods
const NodeId cv1(2, "Plant.CV1");
const NodeId multiply(2, "Plant.Multiply");
const NodeId freeze(2, "Plant.Freeze");
const NodeId guarded(2, "Plant.Guarded");
const NodeId failing(2, "Plant.Failing");
const NodeId disabled(2, "Plant.Disabled");
const NodeId hold(2, "Plant.Hold");  // returns when the test releases it

// A value rank of -1 is a scalar argument; the Multiply test with an array for b relies on that
// rank being checked.
Argument argument(std::string name, uint32_t type, int32_t rank = -1) {
    return Argument{.name = std::move(name), .data_type = NodeId(type), .value_rank = rank};
}

// A gate a method waits at until the test opens it (or 30 s pass, so no test hangs).
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;

    // Marks the method as entered and wakes wait_entered before blocking, since both share one
    // condition variable; the 30 s bound lets a test that fails before release still end, and stop
    // the server.
    void pass() {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
    }
    // Returns false when Hold has not started within 30 s, so the tests assert on it rather than
    // wait for ever.
    bool wait_entered() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered; });
    }
    // Open stays true, so any later pass returns at once.
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

struct MethodFixture : ::testing::Test {
    Gate gate;  // outlives the server, whose stop waits for a running method
    std::unique_ptr<Server> server;
    // The short keep-alive period and timeout make a keep-alive stuck behind a running method show
    // up as a reconnect within a fraction of a second.
    Client client{ClientSettings{.keep_alive_interval = std::chrono::milliseconds(100),
                                 .keep_alive_timeout = std::chrono::milliseconds(300)}};
    // Atomic because the Freeze handler runs on a server thread while the test reads the count.
    std::atomic<int> freezes{0};
    // Written by the handler; the tests read it only after the call that set it has returned.
    NodeId freeze_session;  // the session the last Freeze came from

    // Port 0 lets the system pick a free port, which endpoint_url reports. Tests that need other
    // limits disconnect and call this again; assigning the new server destroys the old one.
    void start(ServerLimits limits = {}) {
        ServerConfig config;
        config.port = 0;
        config.limits = limits;
        server = std::make_unique<Server>(config);
        server->add_namespace("urn:workbench:test");
        server->add_folder(NodeId(id::ObjectsFolder), plant, "Plant");
        server->add_folder(NodeId(id::ObjectsFolder), other, "Other");
        server->add_variable(plant, cv1, "CV1", NodeId(id::Double), 0.0, true);
        server->add_method(plant, multiply, "Multiply",
                           {argument("a", id::Double), argument("b", id::Double)},
                           {argument("product", id::Double)}, [](const MethodCall& call) {
                               // The handler reads Doubles even for an Int32 input because the
                               // server converts each input to its declared type before calling
                               // it, as the first test checks.
                               auto a = *call.inputs[0].get_if<double>();
                               auto b = *call.inputs[1].get_if<double>();
                               return MethodOutcome{status::Good, {Variant(a * b)}};
                           });
        // Freeze has no arguments; it counts its runs and keeps the caller's session so tests can
        // tell whether a request ran it.
        server->add_method(plant, freeze, "Freeze", {}, {}, [this](const MethodCall& call) {
            freeze_session = call.session_id;
            ++freezes;
            return MethodOutcome{status::Good, {}};
        });
        // Guarded declares a UInt32 input but always refuses, so its input is checked by the
        // server before the handler's own status is returned.
        server->add_method(plant, guarded, "Guarded", {argument("n", id::UInt32)}, {},
                           [](const MethodCall&) {
                               return MethodOutcome{status::BadUserAccessDenied, {}};
                           });
        // The status of a thrown StatusError becomes the call's status.
        server->add_method(plant, failing, "Failing", {}, {},
                           [](const MethodCall&) -> MethodOutcome {
                               throw StatusError(status::BadInvalidState, "not now");
                           });
        server->add_method(plant, disabled, "Disabled", {}, {}, [](const MethodCall&) {
            return MethodOutcome{status::Good, {}};
        });
        // Disabled stays a method node but is not executable; the refusal and the UserExecutable
        // attribute both come from this flag.
        server->set_executable(disabled, false);
        // Hold blocks in the gate until the test releases it, then returns true as its one output.
        server->add_method(plant, hold, "Hold", {}, {argument("done", id::Boolean)},
                           [this](const MethodCall&) {
                               gate.pass();
                               return MethodOutcome{status::Good, {Variant(true)}};
                           });
        server->start();
        client.connect(server->endpoint_url());
    }
    void SetUp() override { start(); }

    // The list form of call returns a result per call instead of throwing, so each refusal is read
    // as a status.
    StatusCode status_of(const NodeId& object, const NodeId& method,
                         const std::vector<Variant>& inputs) {
        return client.call({CallMethodRequest{object, method, inputs}}).at(0).status_code;
    }
};

TEST_F(MethodFixture, CallsPassConvertedInputsAndReturnOutputs) {
    // An Int32 input is taken by a Double argument when it converts exactly.
    auto outputs = client.call(plant, multiply, {Variant(3.0), Variant(int32_t(4))});
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0], Variant(12.0));

    // A method without output arguments returns an empty list.
    EXPECT_TRUE(client.call(plant, freeze, {}).empty());
    EXPECT_EQ(freezes, 1);
    EXPECT_FALSE(freeze_session.is_null());
}

TEST_F(MethodFixture, EveryRefusalHasItsStatus) {
    struct Case {
        const char* what;
        NodeId object;
        NodeId method;
        std::vector<Variant> inputs;
        StatusCode expected;
    };
    // Unknown or non-object targets give BadNodeIdUnknown or BadNodeIdInvalid; an existing object
    // that does not own the method gives BadMethodInvalid; argument counts and handler outcomes
    // come only after both nodes are accepted.
    const std::vector<Case> cases = {
        {"method of another object", other, multiply, {1.0, 2.0}, status::BadMethodInvalid},
        {"variable as method", plant, cv1, {}, status::BadMethodInvalid},
        {"unknown method", plant, NodeId(2, "Plant.Nothing"), {}, status::BadMethodInvalid},
        {"unknown object", NodeId(2, "Nowhere"), multiply, {1.0, 2.0}, status::BadNodeIdUnknown},
        {"null object", NodeId(), multiply, {1.0, 2.0}, status::BadNodeIdInvalid},
        {"variable as object", cv1, multiply, {1.0, 2.0}, status::BadNodeIdInvalid},
        {"one input short", plant, multiply, {1.0}, status::BadArgumentsMissing},
        {"one input too many", plant, multiply, {1.0, 2.0, 3.0}, status::BadTooManyArguments},
        {"handler refuses the user", plant, guarded, {uint32_t(1)}, status::BadUserAccessDenied},
        {"handler throws", plant, failing, {}, status::BadInvalidState},
        {"not executable", plant, disabled, {}, status::BadNotExecutable},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status_of(c.object, c.method, c.inputs), c.expected) << c.what;
    EXPECT_EQ(freezes, 0);
}

TEST_F(MethodFixture, EachInputOfTheWrongTypeIsNamed) {
    // A string for a and an array for the scalar b; an input that does not fit exactly (-1 for
    // a UInt32) is as wrong as one of another type.
    try {
        // The single-call form throws MethodCallError when the call status is bad, carrying one
        // result per input.
        client.call(plant, multiply, {Variant("x"), Variant(std::vector<double>{1.0})});
        FAIL() << "the call was accepted";
    } catch (const MethodCallError& error) {
        EXPECT_EQ(error.status(), status::BadInvalidArgument);
        EXPECT_EQ(error.input_results(),
                  (std::vector<StatusCode>{status::BadTypeMismatch, status::BadTypeMismatch}));
        // The message names the method by its NodeId string form.
        EXPECT_NE(std::string(error.what()).find("ns=2;s=Plant.Multiply"), std::string::npos)
            << error.what();
    }
    // In the list form the second call fails on its own: 2.0 passes and only "y" is mismatched,
    // while Guarded's -1 cannot become a UInt32.
    auto results = client.call({CallMethodRequest{plant, multiply, {Variant(2.0), Variant("y")}},
                                CallMethodRequest{plant, guarded, {Variant(int32_t(-1))}}});
    EXPECT_EQ(results[0].input_argument_results,
              (std::vector<StatusCode>{status::Good, status::BadTypeMismatch}));
    EXPECT_EQ(results[1].status_code, status::BadInvalidArgument);
    EXPECT_EQ(results[1].input_argument_results, std::vector<StatusCode>{status::BadTypeMismatch});
}

TEST_F(MethodFixture, CallsBeyondTheLimitAreSplitByTheClientAndRefusedByTheServer) {
    // Disconnect first: start() connects the same client to the new server.
    client.disconnect();
    start({.max_nodes_per_method_call = 2});
    // The client read the limit from the server, which also publishes it as a node value.
    EXPECT_EQ(client.operation_limits().max_nodes_per_method_call, 2u);
    EXPECT_EQ(client.read_value(NodeId(id::OperationLimits_MaxNodesPerMethodCall)),
              Variant(uint32_t(2)));

    // Six calls under a limit of two are sent by the client as three requests; the results come
    // back in call order, so result i is i × 2.
    std::vector<CallMethodRequest> calls;
    for (int i = 0; i < 5; ++i)
        calls.push_back({plant, multiply, {Variant(double(i)), Variant(2.0)}});
    calls.push_back({plant, freeze, {}});
    auto results = client.call(calls);
    ASSERT_EQ(results.size(), 6u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(results[i].output_arguments, std::vector<Variant>{Variant(2.0 * i)});
    EXPECT_EQ(results[5].status_code, status::Good);

    // service() sends the request as built, without splitting: three calls against a limit of two
    // refuse the whole request. The one Freeze counted below is the sixth call of the split batch.
    CallRequest request;
    request.methods_to_call.assign(calls.begin(), calls.begin() + 3);
    try {
        client.service(request);
        FAIL() << "three calls were accepted";
    } catch (const StatusError& error) {
        EXPECT_EQ(error.status(), status::BadTooManyOperations);
    }
    EXPECT_EQ(freezes, 1);  // the refused request ran nothing
}

TEST_F(MethodFixture, MethodsAreBrowsedWithTheirArgumentProperties) {
    // The Multiply reference is looked up by NodeId, not position, among Plant's components.
    auto components = client.browse(plant);
    auto found = std::find_if(components.begin(), components.end(),
                              [](const auto& ref) { return ref.node_id.node_id == multiply; });
    ASSERT_NE(found, components.end());
    EXPECT_EQ(found->node_class, NodeClass::Method);
    EXPECT_EQ(found->reference_type_id, NodeId(id::HasComponent));
    EXPECT_EQ(found->browse_name.name, "Multiply");

    // Multiply's only references are its two argument properties, inputs first.
    auto properties = client.browse(multiply);
    ASSERT_EQ(properties.size(), 2u);
    EXPECT_EQ(properties[0].browse_name, (QualifiedName{0, "InputArguments"}));
    EXPECT_EQ(properties[1].browse_name, (QualifiedName{0, "OutputArguments"}));
    EXPECT_EQ(properties[0].reference_type_id, NodeId(id::HasProperty));

    // InputArguments holds an array of ExtensionObjects, one Argument each; index 1 is b.
    auto inputs = client.read_value(properties[0].node_id.node_id);
    const auto* list = inputs.get_if<std::vector<ExtensionObject>>();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 2u);
    auto b = from_extension_object<Argument>((*list)[1]);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->name, "b");
    EXPECT_EQ(b->data_type, NodeId(id::Double));
    EXPECT_EQ(b->value_rank, -1);
    EXPECT_EQ(client.read_attribute(properties[0].node_id.node_id, AttributeId::DataType).value,
              Variant(NodeId(id::Argument)));

    EXPECT_TRUE(client.browse(freeze).empty());  // no arguments, no properties
    // A method is executable unless set_executable(false) was called; Disabled reports false for
    // the user too.
    EXPECT_EQ(client.read_attribute(multiply, AttributeId::Executable).value, Variant(true));
    EXPECT_EQ(client.read_attribute(disabled, AttributeId::UserExecutable).value, Variant(false));
}

TEST_F(MethodFixture, ALongMethodHoldsUpNeitherTheCallersOtherRequestsNorOtherClients) {
    // Counts reconnects: a keep-alive held up by the running method would time out after 300 ms
    // and cause one.
    std::atomic<int> reconnects{0};
    client.set_state_callback([&](ConnectionState state) {
        if (state == ConnectionState::Reconnecting)
            ++reconnects;
    });
    std::vector<Variant> outputs;
    // A 60 s timeout keeps the client from giving up while Hold waits; outputs is read only after
    // join.
    std::thread caller([&] { outputs = client.call(plant, hold, {}, std::chrono::seconds(60)); });
    // Hold is known to be running on the server before the other requests go out.
    ASSERT_TRUE(gate.wait_entered());
    // The same connection reads and writes while the method runs; so does another client.
    client.write_value(cv1, 2.5);
    EXPECT_EQ(client.read_value(cv1), Variant(2.5));
    // This Client hides the NodeId constant other for the rest of the test.
    Client other;
    other.connect(server->endpoint_url());
    EXPECT_EQ(other.call(plant, multiply, {2.0, 3.0}), std::vector<Variant>{Variant(6.0)});
    // Several keep-alive periods pass while the method still runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The 1500 ms slept are fifteen keep-alive periods and five times the timeout.
    gate.release();
    caller.join();
    EXPECT_EQ(outputs, std::vector<Variant>{Variant(true)});
    EXPECT_EQ(reconnects, 0);
    EXPECT_EQ(client.state(), ConnectionState::Connected);
}

TEST_F(MethodFixture, CallsWaitingBeyondTheConnectionsShareAreRefused) {
    client.disconnect();
    // One call may wait per connection while another runs.
    start({.max_queued_calls_per_connection = 1});
    // Hold takes the running place; the thread's result is not checked.
    std::thread holder([&] { client.call(plant, hold, {}, std::chrono::seconds(60)); });
    ASSERT_TRUE(gate.wait_entered());
    // Two more calls while Hold runs: one waits its turn, the other is refused, which also
    // tells that the first is waiting.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<StatusCode> outcomes;
    // Each Freeze call records its outcome under the mutex; a refusal comes back while Hold
    // blocks, the waiting call only after release.
    auto freeze_call = [&] {
        StatusCode outcome = status::Good;
        try {
            client.call(plant, freeze, {}, std::chrono::seconds(60));
        } catch (const StatusError& error) {
            outcome = error.status();
        }
        std::lock_guard lock(mutex);
        outcomes.push_back(outcome);
        changed.notify_all();
    };
    std::thread first(freeze_call);
    std::thread second(freeze_call);
    {
        std::unique_lock lock(mutex);
        // The first outcome must be the refusal, since the waiting Freeze cannot finish while the
        // gate is closed.
        EXPECT_TRUE(
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return !outcomes.empty(); }));
        EXPECT_EQ(outcomes, std::vector<StatusCode>{status::BadTooManyOperations});
    }
    // Hold ends, so the waiting Freeze runs and all threads can be joined.
    gate.release();
    holder.join();
    first.join();
    second.join();
    EXPECT_EQ(outcomes.size(), 2u);
    // Only the call that waited ran Freeze.
    EXPECT_EQ(freezes, 1);
}

TEST_F(MethodFixture, AddingAMethodWhereNoneCanGoChangesNothing) {
    auto handler = [](const MethodCall&) { return MethodOutcome{}; };
    // A variable cannot own a method.
    EXPECT_THROW(server->add_method(cv1, NodeId(2, "CV1.M"), "M", {}, {}, handler),
                 std::invalid_argument);
    // A NodeId already in use is refused even under the same parent.
    EXPECT_THROW(
        server->add_method(plant, multiply, "Again", {argument("x", id::Double)}, {}, handler),
        std::invalid_argument);
    // Only method nodes have an executable flag.
    EXPECT_THROW(server->set_executable(cv1, true), std::invalid_argument);
    // After the three refusals Multiply still works as first added.
    EXPECT_EQ(client.call(plant, multiply, {2.0, 5.0}), std::vector<Variant>{Variant(10.0)});
    EXPECT_EQ(client.browse(plant).size(), 7u);  // CV1 and the six methods
}

}  // namespace
}  // namespace opcua
