// Steps per second of the SISO model through opcgate at --speed 0, end to end.
//  - SISOProgramThroughGateway: opcgate and the SISO program as their own processes, exactly as
//    they run in the workbench; RunCount read over OPC UA before and after each second.
//  - SISOStepsThroughGateway: the same gateway, the SISO model with the real gateway task on a
//    thread of this process, its steps counted directly (no OPC UA reads beside the load).
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <regex>
#include <stdexcept>
#include <thread>

#include "SISO/siso.hpp"
#include "child_process.hpp"
#include "ctlkit/opc_gate_task.hpp"
#include "opcua/client.hpp"

namespace {

using namespace std::chrono_literals;

class CountingSISO : public siso::SISOSim {
  public:
    std::atomic<std::int64_t> steps{0};

  protected:
    void task() override {
        SISOSim::task();
        steps.fetch_add(1, std::memory_order_relaxed);
    }
};

struct GatewayPorts {
    std::string endpoint;
    int model_port = 0;
};

GatewayPorts ports_of(e2e::ChildProcess& gateway) {
    auto banner = gateway.read_line(20s);
    std::smatch found;
    static const std::regex pattern(R"((opc\.tcp://[0-9.]+:[0-9]+).*model port [0-9.]+:([0-9]+))");
    if (!banner || !std::regex_search(*banner, found, pattern)) {
        throw std::runtime_error("opcgate did not start: " + gateway.stderr_text());
    }
    return {found[1], std::stoi(found[2])};
}

void report(benchmark::State& state, std::int64_t steps) {
    state.counters["steps_per_second"] =
        benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
    state.counters["seconds_per_step"] = benchmark::Counter(
        static_cast<double>(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SISOProgramThroughGateway(benchmark::State& state) {
    e2e::ChildProcess gateway(
        {OPCGATE_PATH, "--speed", "0", "--opcua-port", "0", "--model-port", "0"});
    GatewayPorts ports = ports_of(gateway);
    e2e::ChildProcess model(
        {SISO_PATH, "--port", std::to_string(ports.model_port), "--group", "T1"});
    opcua::Client client;
    client.connect(ports.endpoint);
    const opcua::NodeId run_count(2, "T1.RunCount");
    auto count = [&] {
        for (;;) {
            try {
                opcua::Variant read = client.read_value(run_count);
                const double* value = read.get_if<double>();
                if (value != nullptr) {
                    return static_cast<std::int64_t>(*value);
                }
            } catch (const opcua::StatusError&) {
                // The group appears once the model has registered.
            }
            std::this_thread::sleep_for(10ms);
        }
    };
    while (count() < 1000) {
        std::this_thread::sleep_for(10ms);
    }
    std::int64_t counted = 0;
    for (auto _ : state) {
        std::int64_t before = count();
        std::this_thread::sleep_for(1s);
        counted += count() - before;
    }
    client.disconnect();
    model.signal(SIGTERM);
    model.wait(10s);
    gateway.signal(SIGTERM);
    gateway.wait(10s);
    report(state, counted);
}
BENCHMARK(BM_SISOProgramThroughGateway)->UseRealTime()->Iterations(3)->Unit(benchmark::kSecond);

void BM_SISOStepsThroughGateway(benchmark::State& state) {
    e2e::ChildProcess gateway(
        {OPCGATE_PATH, "--speed", "0", "--opcua-port", "0", "--model-port", "0"});
    CountingSISO model;
    ctlkit::SimulinkOPCGateTask task(ports_of(gateway).model_port, "T1", model);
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
    report(state, counted);
}
BENCHMARK(BM_SISOStepsThroughGateway)->UseRealTime()->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
