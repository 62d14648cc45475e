// The worker against the real gateway, with the SISO plant program publishing its group there.
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <QString>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "recorder.hpp"
#include "uagateway/opc_zeb_worker.hpp"
#include "zeb/zeb_library.hpp"

namespace uagateway::test {
namespace {

using namespace std::chrono_literals;

// Waits until the gateway shows the group's folder with its tags.
bool group_appears(const std::string& endpoint, const std::string& group) {
    zeb::ZEBLibrary zeb;
    zeb.set_log_level(zeb::ZEB_LOG_LEVEL::ZEB_LOG_LEVEL_NONE);
    const auto source = zeb.create_source(0, endpoint, 100, 1);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (source != zeb::ZEB_INVALID_HANDLE && std::chrono::steady_clock::now() < deadline) {
        auto [rst, items] = zeb.browse_source(source, 1000, 2, group);
        if (rst >= 0 && !items.empty())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// The gateway at a speed, and the SISO plant publishing its group S1 there.
struct SisoOnGateway {
    explicit SisoOnGateway(const std::string& speed)
        : gateway({OPCGATE_PATH, "--opcua-port", "0", "--model-port", "0", "--speed", speed}) {
        const auto banner = gateway.read_line(20s);
        std::smatch found;
        const std::regex pattern(R"((opc\.tcp://[0-9.]+:[0-9]+).*model port [0-9.]+:([0-9]+))");
        if (!banner || !std::regex_search(*banner, found, pattern)) {
            errors = banner.value_or("no banner") + "; " + gateway.stderr_text();
            return;
        }
        model = std::make_unique<e2e::ChildProcess>(
            std::vector<std::string>{SISO_PATH, "--port", found[2].str(), "--group", "S1"});
        if (group_appears(found[1], "S1"))
            endpoint = found[1];
        else
            errors = gateway.stderr_text() + model->stderr_text();
    }

    e2e::ChildProcess gateway;
    std::unique_ptr<e2e::ChildProcess> model;
    std::string endpoint;  // empty when the group did not appear
    std::string errors;
};

TEST(WorkerWithGateway, PollsTheSISOGroupAndWritesReachThePlant) {
    SisoOnGateway plant("10");
    const std::string& endpoint = plant.endpoint;
    ASSERT_FALSE(endpoint.empty()) << plant.errors;

    OPCZEBWorker worker(QString::fromStdString(endpoint), 2, "S1", 200);
    Recorder recorder(worker);
    testing::internal::CaptureStdout();
    worker.start();
    ASSERT_TRUE(Recorder::wait_for([&] { return recorder.count("2:S1.RunCount") >= 3; }));
    QStringList discovered;
    for (const auto& e : recorder.discovered)
        discovered << e.node_id;
    for (const char* tag : {"2:S1.MV1", "2:S1.CV1", "2:S1.DV1", "2:S1.BK1", "2:S1.RunCount"})
        EXPECT_TRUE(discovered.contains(tag)) << tag;
    // The plant steps: its run counter moves on from pass to pass.
    const auto first = recorder.latest("2:S1.RunCount");
    ASSERT_TRUE(Recorder::wait_for([&] { return recorder.latest("2:S1.RunCount") != first; }));

    // Every step reaches the window as a sample of its own: the counter goes up by one from
    // sample to sample, each a Good value at a later source time.
    std::vector<TagSample> counts;
    for (const auto& sample : recorder.samples)
        if (sample.node_id == "2:S1.RunCount")
            counts.push_back(sample);
    ASSERT_GE(counts.size(), 2u);
    for (std::size_t i = 1; i < counts.size(); ++i) {
        EXPECT_EQ(counts[i].value, counts[i - 1].value + 1) << "at " << i;
        EXPECT_GT(counts[i].source_time_ms, counts[i - 1].source_time_ms) << "at " << i;
        EXPECT_EQ(counts[i].status, 0u);
    }

    emit worker.write_request("2:S1.BK1", " 12.5 ");
    EXPECT_TRUE(Recorder::wait_for([&] { return recorder.latest("2:S1.BK1") == "12.5"; }))
        << recorder.latest("2:S1.BK1").toStdString();
    worker.stop();
    ASSERT_TRUE(Recorder::wait_for([&] { return worker.isFinished(); }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The gateway reports every step to an item that samples on change, so that the library hands
// each step over once, with the gateway's time stamp, however unevenly it is polled.
TEST(LibraryWithGateway, ChangesHandOverEveryStepOnceAtSpeed20) {
    SisoOnGateway plant("20");
    const std::string& endpoint = plant.endpoint;
    ASSERT_FALSE(endpoint.empty()) << plant.errors;

    zeb::ZEBLibrary zeb;
    const auto source = zeb.create_source(0, endpoint, 1000, 1);
    ASSERT_NE(source, zeb::ZEB_INVALID_HANDLE);
    const auto group = zeb.create_group(source, "G1");
    const zeb::ZEB_TAG_RECORD run_count{
        .data_type = 11, .namespace_index = 2, .tag_name = "S1.RunCount"};
    auto [rst, handles] = zeb.subscribe_group(group, {run_count});
    ASSERT_GE(rst, 0);
    std::vector<zeb::ZEB_CHANGE> seen;
    const std::vector<std::chrono::milliseconds> gaps{0ms, 700ms, 30ms, 1500ms, 250ms};
    for (std::size_t pass = 0; seen.size() < 120 && pass < 60; ++pass) {
        auto [take_rst, changes] = zeb.take_group_changes(group, handles);
        ASSERT_GE(take_rst, 0);
        seen.insert(seen.end(), changes[0].begin(), changes[0].end());
        std::this_thread::sleep_for(gaps[pass % gaps.size()]);
    }
    ASSERT_GE(seen.size(), 120u);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(std::get<double>(seen[i].value), std::get<double>(seen[i - 1].value) + 1)
            << "at " << i;
        EXPECT_GT(*seen[i].source_time, *seen[i - 1].source_time) << "at " << i;
        EXPECT_EQ(seen[i].status, 0u);
    }
}

}  // namespace
}  // namespace uagateway::test
