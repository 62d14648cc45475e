#pragma once
// The server under test with a small plant folder, and helpers its tests share.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "opcua/server.hpp"
#include "raw_client.hpp"

namespace opcua::testing {

inline const NodeId plant(2, "Plant");
inline const NodeId cv1(2, "Plant.CV1");
inline const NodeId run_count(2, "Plant.RunCount");
inline const NodeId counter(2, "Plant.Counter");

struct OpcuaServer : ::testing::Test {
    ServerConfig config;
    std::unique_ptr<Server> server;
    std::vector<std::pair<NodeId, Variant>> writes;  // seen by the write handler

    void start() {
        config.port = 0;
        server = std::make_unique<Server>(config);
        server->add_namespace("urn:workbench:test");
        server->add_folder(NodeId(id::ObjectsFolder), plant, "Plant");
        server->add_variable(plant, cv1, "CV1", NodeId(id::Double), 0.0, true);
        server->add_variable(plant, run_count, "RunCount", NodeId(id::Int32), int32_t(0), false);
        server->add_variable(plant, counter, "Counter", NodeId(id::Int32), int32_t(0), true);
        for (int i = 0; i < 5; ++i) {
            server->add_variable(plant, NodeId(2, "Plant.V" + std::to_string(i)),
                                 "V" + std::to_string(i), NodeId(id::Double), double(i), true);
        }
        server->set_write_handler([this](const NodeId& node, const Variant& value) {
            writes.emplace_back(node, value);
            return status::Good;
        });
        server->start();
    }
    void SetUp() override {}
    std::unique_ptr<RawClient> session() {
        auto client = std::make_unique<RawClient>(server->port());
        client->connect_session();
        return client;
    }
};

template <class F>
inline StatusCode status_of(F&& action) {
    try {
        action();
    } catch (const StatusError& error) {
        return error.status();
    }
    return status::Good;
}

}  // namespace opcua::testing
