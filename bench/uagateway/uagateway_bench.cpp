// A parent with 10,000 variables on the node-opcua server: the time from opening the source to the
// first complete read, and the time of one poll pass of the worker (one read call and 10,000
// data_changed emissions).
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include "uagateway/opc_zeb_worker.hpp"
#include "zeb/node_server.hpp"
#include "zeb/zeb_library.hpp"

namespace {

constexpr int variables = 10000;

zeb::test::NodeServer& server() {
    static zeb::test::NodeServer instance({"--variables=10000", "--tick=0"});
    return instance;
}

// Browse, subscribe, and read until every variable has its first value.
void BM_BrowseSubscribeFirstCompleteRead(benchmark::State& state) {
    const auto endpoint = server().endpoint();
    for (auto _ : state) {
        zeb::ZEBLibrary zeb;
        const auto source = zeb.create_source(0, endpoint, 1000, 1);
        auto [browse_rst, items] = zeb.browse_source(source, 1000, 2, "T1");
        std::vector<zeb::ZEB_TAG_RECORD> records;
        for (const auto& item : items)
            records.push_back({.data_type = zeb::value(item.data_type),
                               .namespace_index = item.namespace_index,
                               .tag_name = item.node_name});
        const auto group = zeb.create_group(source, "G1");
        auto [subscribe_rst, handles] = zeb.subscribe_group(group, records);
        bool complete = false;
        while (!complete) {
            auto [rst, values] = zeb.read_group_values(group, handles);
            complete = rst >= 0 && values.size() == variables;
            for (std::size_t i = 0; complete && i < values.size(); ++i)
                complete = values[i].status == 0 &&
                           !std::holds_alternative<std::monostate>(values[i].value);
        }
        state.PauseTiming();
        if (browse_rst < 0 || subscribe_rst < 0 || items.size() != variables)
            state.SkipWithError("browse or subscribe failed");
        zeb.destroy();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BrowseSubscribeFirstCompleteRead)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// One pass of the worker's poll loop with no pause between passes; the emissions are counted
// where they happen.
void BM_WorkerPollPass(benchmark::State& state) {
    uagateway::OPCZEBWorker worker(QString::fromStdString(server().endpoint()), 2, "T1", 0);
    std::atomic<long> emitted{0};
    QObject::connect(
        &worker, &uagateway::OPCZEBWorker::data_changed, &worker,
        [&](const QString&, const QString&) { emitted.fetch_add(1, std::memory_order_relaxed); },
        Qt::DirectConnection);
    worker.start();
    while (emitted < variables)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (auto _ : state) {
        const long target = (emitted / variables + 1) * variables;
        while (emitted < target)
            std::this_thread::yield();
    }
    worker.stop();
    worker.wait();
}
BENCHMARK(BM_WorkerPollPass)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
