// node-opcua's client against our server: browse, attributes, writes, a 20,000-value Read,
// data changes, and its reconnect sequence after our server restarts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "node_peer.hpp"
#include "opcua/server.hpp"

namespace opcua {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const NodeId plant(2, "Plant");
const NodeId cv1(2, "Plant.CV1");
const NodeId run_count(2, "Plant.RunCount");
const NodeId locked(2, "Plant.Locked");

// A server holding the folder Plant with CV1 (writable Double), RunCount (read-only Int32) and
// Locked (a Double whose writes the handler refuses).
std::unique_ptr<Server> plant_server(uint16_t port) {
    ServerConfig config;
    config.port = port;
    auto server = std::make_unique<Server>(config);
    EXPECT_EQ(server->add_namespace("urn:workbench:test"), 2);
    server->add_folder(NodeId(id::ObjectsFolder), plant, "Plant");
    server->add_variable(plant, cv1, "CV1", NodeId(id::Double), 0.5, true);
    server->add_variable(plant, run_count, "RunCount", NodeId(id::Int32), int32_t(0), false);
    server->add_variable(plant, locked, "Locked", NodeId(id::Double), 0.0, true);
    server->set_write_handler([](const NodeId& node, const Variant&) {
        return node == locked ? status::BadUserAccessDenied : status::Good;
    });
    server->start();
    return server;
}

// The node script's next JSON line.
json next(interop::NodeProcess& client, std::chrono::milliseconds timeout = 30s) {
    auto line = client.read_line(timeout);
    auto message = json::parse(line);
    if (message["step"] == "error")
        ADD_FAILURE() << line;
    return message;
}

// Reads lines until a data change with `value` arrives.
void expect_change(interop::NodeProcess& client, double value, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = next(client, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()));
        if (message["step"] == "change" && message["value"] == value)
            return;
    }
    FAIL() << "no data change to " << value;
}

void set_cv1(Server& server, double value) {
    server.set_values({{cv1, value, status::Good, DateTime::now()}});
}

TEST(OpcuaServerInterop, NodeClientBrowsesReadsWritesAndSubscribes) {
    auto server = plant_server(0);
    interop::NodeProcess client("../opcua/node_client.js", {server->endpoint_url(), "basic"});

    auto browse = next(client, 60s);
    ASSERT_EQ(browse["step"], "browse");
    EXPECT_EQ(browse["root"], json({"Objects", "Types", "Views"}));
    EXPECT_EQ(browse["objects"], json({"Server", "Plant"}));
    EXPECT_EQ(browse["plant"], json({"CV1", "RunCount", "Locked"}));

    auto attributes = next(client);
    EXPECT_EQ(attributes["statuses"], json(std::vector<std::string>(7, "Good"))) << attributes;
    EXPECT_EQ(attributes["displayName"], "CV1");
    EXPECT_EQ(attributes["browseName"], "2:CV1");
    EXPECT_EQ(attributes["nodeClass"], 2);
    EXPECT_EQ(attributes["dataType"], "ns=0;i=11");
    EXPECT_EQ(attributes["value"], 0.5);
    EXPECT_EQ(attributes["accessLevel"], 3);
    EXPECT_EQ(attributes["valueRank"], -1);

    auto server_status = next(client);
    EXPECT_EQ(server_status["state"], 0) << server_status;
    EXPECT_EQ(server_status["statusState"], 0) << server_status;
    EXPECT_EQ(server_status["namespaces"][2], "urn:workbench:test");
    EXPECT_EQ(server_status["maxNodesPerRead"], 50000);

    auto write = next(client);
    EXPECT_EQ(write["double"], "Good") << write;
    EXPECT_EQ(write["int32"], "Good") << write;
    EXPECT_EQ(write["string"], "BadTypeMismatch") << write;
    EXPECT_EQ(write["refused"], "BadUserAccessDenied") << write;
    EXPECT_EQ(write["readOnly"], "BadNotWritable") << write;

    auto bulk = next(client);
    EXPECT_EQ(bulk["count"], 20000);
    EXPECT_EQ(bulk["good"], 20000);
    EXPECT_EQ(bulk["value"], 7.0);  // the Int32 write converted to Double

    ASSERT_EQ(next(client)["step"], "subscribed");
    set_cv1(*server, 1.25);
    expect_change(client, 1.25, 10s);
    set_cv1(*server, 2.5);
    expect_change(client, 2.5, 10s);

    client.write_line("done");
    auto closed = next(client);
    while (closed["step"] == "change")
        closed = next(client);
    EXPECT_EQ(closed["step"], "closed");
    EXPECT_EQ(client.wait(), 0);
}

TEST(OpcuaServerInterop, NodeClientReconnectsAfterServerRestart) {
    auto server = plant_server(0);
    auto port = server->port();
    interop::NodeProcess client("../opcua/node_client.js", {server->endpoint_url(), "reconnect"});
    json message;
    do {
        message = next(client, 60s);
    } while (message["step"] != "subscribed");
    set_cv1(*server, 5.0);
    expect_change(client, 5.0, 10s);

    server.reset();
    std::this_thread::sleep_for(300ms);
    server = plant_server(port);
    set_cv1(*server, 6.0);
    expect_change(client, 6.0, 30s);

    client.write_line("done");
    EXPECT_EQ(client.wait(), 0);
}

// ISO 8601 UTC with milliseconds, as JavaScript's Date prints it.
std::string iso_time(DateTime time) {
    auto milliseconds = time.to_unix_nanoseconds() / 1'000'000;
    std::time_t seconds = milliseconds / 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  int(milliseconds % 1000));
    return text;
}

TEST(OpcuaServerInterop, NodeClientReadsHistory) {
    auto server = plant_server(0);
    server->set_historizing(cv1, 100);
    // CV1 holds i at second i of a minute in 2022; second 4 was uncertain.
    const auto base = DateTime::from_unix_nanoseconds(1'650'000'000'000'000'000);
    auto at = [&](int second) { return DateTime{base.ticks + second * 10'000'000LL}; };
    for (int i = 0; i < 10; ++i) {
        server->set_values(
            {{cv1, double(i), i == 4 ? status::UncertainLastUsableValue : status::Good, at(i)}});
    }
    interop::NodeProcess client("../opcua/node_client.js", {server->endpoint_url(), "history",
                                                            iso_time(at(2)), iso_time(at(8))});

    auto attributes = next(client, 60s);
    EXPECT_EQ(attributes["values"], json({true, 7, 7})) << attributes;  // read, write, history

    auto span = next(client);
    EXPECT_EQ(span["status"], "Good") << span;
    EXPECT_EQ(span["values"], json({2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(span["times"][0], iso_time(at(2)));
    EXPECT_EQ(span["times"][5], iso_time(at(7)));
    EXPECT_EQ(span["statuses"][2], "UncertainLastUsableValue");

    auto reversed = next(client);
    EXPECT_EQ(reversed["values"], json({8, 7, 6, 5, 4, 3})) << reversed;

    auto page = next(client);
    EXPECT_EQ(page["values"], json({2, 3, 4})) << page;
    EXPECT_EQ(page["continued"], true);
    auto second_page = next(client);
    EXPECT_EQ(second_page["values"], json({5, 6, 7})) << second_page;
    EXPECT_EQ(second_page["continued"], false);

    auto released = next(client);
    EXPECT_EQ(released["release"], "Good") << released;
    EXPECT_EQ(released["afterRelease"], "BadContinuationPointInvalid") << released;

    auto bounds = next(client);
    EXPECT_EQ(bounds["values"], json({1, 2, 3, 4, 5, 6, 7, 8})) << bounds;

    auto unknown = next(client);
    EXPECT_EQ(unknown["status"], "BadNodeIdUnknown") << unknown;
    auto empty = next(client);
    EXPECT_EQ(empty["status"], "GoodNoData") << empty;
    EXPECT_EQ(empty["values"], json::array());

    client.write_line("done");
    EXPECT_EQ(next(client)["step"], "closed");
    EXPECT_EQ(client.wait(), 0);
}

TEST(OpcuaServerInterop, NodeClientCallsMethods) {
    auto server = plant_server(0);
    Argument a{.name = "a", .data_type = NodeId(id::Double)};
    Argument b{.name = "b", .data_type = NodeId(id::Double)};
    Argument product{.name = "product", .data_type = NodeId(id::Double)};
    server->add_method(plant, NodeId(2, "Plant.Multiply"), "Multiply", {a, b}, {product},
                       [](const MethodCall& call) {
                           return MethodOutcome{status::Good,
                                                {Variant(*call.inputs[0].get_if<double>() *
                                                         *call.inputs[1].get_if<double>())}};
                       });
    server->add_method(plant, NodeId(2, "Plant.Guarded"), "Guarded",
                       {{.name = "n", .data_type = NodeId(id::UInt32)}}, {}, [](const MethodCall&) {
                           return MethodOutcome{status::BadUserAccessDenied, {}};
                       });
    interop::NodeProcess client("../opcua/node_client.js", {server->endpoint_url(), "methods"});

    auto arguments = next(client, 60s);
    EXPECT_EQ(arguments["inputs"],
              json({{{"name", "a"}, {"dataType", "ns=0;i=11"}, {"valueRank", -1}},
                    {{"name", "b"}, {"dataType", "ns=0;i=11"}, {"valueRank", -1}}}))
        << arguments;
    EXPECT_EQ(arguments["outputs"][0]["name"], "product") << arguments;

    auto calls = next(client);
    EXPECT_EQ(calls["good"]["status"], "Good") << calls;
    EXPECT_EQ(calls["good"]["outputs"], json({12.0})) << calls;
    EXPECT_EQ(calls["wrongType"]["status"], "BadInvalidArgument") << calls;
    EXPECT_EQ(calls["wrongType"]["inputResults"], json({"Good", "BadTypeMismatch"})) << calls;
    EXPECT_EQ(calls["missing"]["status"], "BadArgumentsMissing") << calls;
    EXPECT_EQ(calls["otherObject"]["status"], "BadMethodInvalid") << calls;
    EXPECT_EQ(calls["guarded"]["status"], "BadUserAccessDenied") << calls;

    client.write_line("done");
    EXPECT_EQ(next(client)["step"], "closed");
    EXPECT_EQ(client.wait(), 0);
}

}  // namespace
}  // namespace opcua
