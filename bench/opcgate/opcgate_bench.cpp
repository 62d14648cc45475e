// Steps per second of the SISO model through opcgate at --speed 0, end to end: opcgate runs as
// its own process with its OPC UA server; the model runs the real gateway task on a thread of
// this process, so the benchmark can count its steps without a client in the way.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <regex>
#include <stdexcept>
#include <thread>

#include "child_process.hpp"
#include "ctlkit/opc_gate_task.hpp"
#include "models/siso.hpp"

namespace {

using namespace std::chrono_literals;

class CountingSISO : public models::siso::SISOSim {
  public:
    std::atomic<std::int64_t> steps{0};

  protected:
    void task() override {
        SISOSim::task();
        steps.fetch_add(1, std::memory_order_relaxed);
    }
};

int model_port_of(e2e::ChildProcess& gateway) {
    auto banner = gateway.read_line(20s);
    std::smatch found;
    static const std::regex pattern(R"(model port [0-9.]+:([0-9]+))");
    if (!banner || !std::regex_search(*banner, found, pattern)) {
        throw std::runtime_error("opcgate did not start: " + gateway.stderr_text());
    }
    return std::stoi(found[1]);
}

void BM_SISOStepsThroughGateway(benchmark::State& state) {
    e2e::ChildProcess gateway(
        {OPCGATE_PATH, "--speed", "0", "--opcua-port", "0", "--model-port", "0"});
    CountingSISO model;
    ctlkit::SimulinkOPCGateTask task(model_port_of(gateway), "T1", model);
    std::thread runner([&] { task.run(); });
    while (model.steps.load() < 1000) {
        std::this_thread::sleep_for(10ms);
    }
    std::int64_t counted = 0;
    for (auto _ : state) {
        std::int64_t before = model.steps.load();
        std::this_thread::sleep_for(1s);
        counted += model.steps.load() - before;
    }
    // The task blocks SIGTERM on its thread and takes it from a signal descriptor.
    pthread_kill(runner.native_handle(), SIGTERM);
    runner.join();
    gateway.signal(SIGTERM);
    gateway.wait(10s);
    state.counters["steps_per_second"] =
        benchmark::Counter(static_cast<double>(counted), benchmark::Counter::kIsRate);
    state.counters["seconds_per_step"] = benchmark::Counter(
        static_cast<double>(counted), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SISOStepsThroughGateway)->UseRealTime()->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
