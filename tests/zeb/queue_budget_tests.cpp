// ZEBLibrary against our own server with a small budget of queued values: a group larger than
// the budget allows at the library's queue size still gets every item, with smaller queues.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "opcua/server.hpp"
#include "zeb/zeb_library.hpp"

namespace zeb {
namespace {

using namespace std::chrono_literals;

TEST(ZebQueueBudget, AGroupBeyondTheServersBudgetGetsSmallerQueuesNotRefusedItems) {
    opcua::ServerConfig config;
    config.port = 0;
    // 40 items at the library's 500 values each would need 20,000.
    config.limits.max_queued_samples = 4000;
    opcua::Server server(config);
    const auto ns = server.add_namespace("urn:test:budget");
    std::vector<ZEB_TAG_RECORD> records;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "V" + std::to_string(i);
        server.add_variable(opcua::NodeId(opcua::id::ObjectsFolder), opcua::NodeId(ns, name), name,
                            opcua::NodeId(opcua::id::Double), opcua::Variant(double(i)), false);
        records.push_back({.data_type = value(ZEB_DATATYPE::ZEB_DATATYPE_DOUBLE),
                           .namespace_index = ns,
                           .tag_name = name});
    }
    server.start();

    ZEBLibrary zeb;
    zeb.set_log_level(ZEB_LOG_LEVEL::ZEB_LOG_LEVEL_NONE);
    const auto source = zeb.create_source(0, server.endpoint_url(), 100, 1);
    ASSERT_NE(source, ZEB_INVALID_HANDLE);
    const auto group = zeb.create_group(source, "G1");
    auto [rst, handles] = zeb.subscribe_group(group, records);
    ASSERT_GE(rst, 0);

    // Every item hands over its value once, the last ones as well as the first.
    std::vector<std::vector<ZEB_CHANGE>> seen(handles.size());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto all_seen = [&] {
        for (const auto& changes : seen)
            if (changes.empty())
                return false;
        return true;
    };
    while (!all_seen() && std::chrono::steady_clock::now() < deadline) {
        auto [take_rst, changes] = zeb.take_group_changes(group, handles);
        ASSERT_GE(take_rst, 0);
        for (std::size_t i = 0; i < changes.size(); ++i)
            seen[i].insert(seen[i].end(), changes[i].begin(), changes[i].end());
        std::this_thread::sleep_for(20ms);
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i].size(), 1u) << records[i].tag_name;
        EXPECT_EQ(seen[i][0].status, 0u) << records[i].tag_name;
        EXPECT_EQ(std::get<double>(seen[i][0].value), double(i));
    }
    zeb.destroy_group(group);
    zeb.destroy_source(source);
    server.stop();
}

}  // namespace
}  // namespace zeb
