// A parent with 10,000 variables on the node-opcua server: the time from opening the source to the
// first complete read, and the time of one poll pass of the worker (one read call and 10,000
// data_changed emissions).
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include "uagateway/opc_zeb_worker.hpp"
#include "zeb/node_server.hpp"
#include "zeb/zeb_library.hpp"

namespace {

constexpr int variables = 10000;

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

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

// One pass of the worker's poll loop (the read call and 10,000 data_changed emissions), with no
// pause between passes: the time from the end of one pass to the end of the next, taken on the
// worker thread. The emissions are delivered queued to an object of the main thread, as to the
// window, so that each pass pays for posting them.
void BM_WorkerPollPass(benchmark::State& state) {
    uagateway::OPCZEBWorker worker(QString::fromStdString(server().endpoint()), 2, "T1", 0);
    std::mutex mutex;
    std::vector<double> pass_seconds;
    long emitted = 0;  // worker thread only
    std::vector<double> pass_cpu_seconds;
    std::optional<std::chrono::steady_clock::time_point> last_end;
    double last_cpu = 0;
    QObject::connect(
        &worker, &uagateway::OPCZEBWorker::data_changed, &worker,
        [&](const QString&, const QString&) {
            if (++emitted % variables != 0)
                return;
            const auto now = std::chrono::steady_clock::now();
            const double cpu = thread_cpu_seconds();
            if (last_end) {
                std::lock_guard lock(mutex);
                pass_seconds.push_back(std::chrono::duration<double>(now - *last_end).count());
                pass_cpu_seconds.push_back(cpu - last_cpu);
            }
            last_end = now;
            last_cpu = cpu;
        },
        Qt::DirectConnection);
    QObject window;
    QObject::connect(
        &worker, &uagateway::OPCZEBWorker::data_changed, &window,
        [](const QString&, const QString&) {}, Qt::QueuedConnection);
    worker.start();
    std::size_t used = 0;
    for (auto _ : state) {
        for (;;) {
            QCoreApplication::processEvents();
            std::lock_guard lock(mutex);
            if (pass_seconds.size() > used) {
                state.SetIterationTime(pass_seconds[used++]);
                break;
            }
        }
    }
    worker.stop();
    worker.wait();
    double cpu = 0;
    for (std::size_t i = 0; i < used; ++i)
        cpu += pass_cpu_seconds[i];
    // The worker thread's own processor time per pass: what a pass costs on a machine that is
    // not busy with anything else.
    state.counters["worker_cpu_ms"] = used ? 1000 * cpu / static_cast<double>(used) : 0;
}
BENCHMARK(BM_WorkerPollPass)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
