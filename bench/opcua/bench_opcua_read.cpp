// Read of 1,000 Double variables in one request, round trips per second, for every pairing of
// client (ours, node-opcua's) and server (ours, node-opcua's). node-opcua's client runs as a
// child process (tests/interop/read_bench.js) that measures its own loop after a warm-up, so its
// start-up never counts. After the runs a table puts the four figures side by side with the two
// ratios the stack is held to: our server >= 10x node-opcua's server to the same client, our
// client >= 5x node-opcua's client against the same server.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "node_peer.hpp"
#include "opcua/client.hpp"
#include "opcua/server.hpp"

namespace {

constexpr int variable_count = 1000;
constexpr double node_client_seconds = 3.0;

std::string variable_name(int index) {
    char name[16];
    std::snprintf(name, sizeof name, "Bench.V%04d", index);
    return name;
}

// Both servers hold the same 1,000 variables: ns=2;s=Bench.V0000 ... Bench.V0999.
class Servers {
  public:
    Servers() : node_({"--folder=Bench", "--variables=1000", "--tick=0"}) {
        opcua::ServerConfig config;
        config.port = 0;
        ours_ = std::make_unique<opcua::Server>(config);
        auto ns = ours_->add_namespace("urn:workbench:bench");
        opcua::NodeId folder(ns, "Bench");
        ours_->add_folder(opcua::NodeId(0, opcua::id::ObjectsFolder), folder, "Bench");
        for (int i = 0; i < variable_count; ++i) {
            ours_->add_variable(folder, opcua::NodeId(ns, variable_name(i)), variable_name(i),
                                opcua::NodeId(0, 11u), double(i), false);
        }
        ours_->start();
    }
    std::string ours() const { return ours_->endpoint_url(); }
    std::string node() const { return node_.endpoint(); }

  private:
    interop::NodeServer node_;
    std::unique_ptr<opcua::Server> ours_;
};

Servers& servers() {
    static Servers instance;
    return instance;
}

std::map<std::string, double>& figures() {
    static std::map<std::string, double> measured;
    return measured;
}

void our_client(benchmark::State& state, const std::string& pairing, bool our_server) {
    auto endpoint = our_server ? servers().ours() : servers().node();
    opcua::Client client;
    client.connect(endpoint);
    std::vector<opcua::NodeId> nodes;
    for (int i = 0; i < variable_count; ++i)
        nodes.emplace_back(uint16_t{2}, variable_name(i));
    auto check = client.read_values(nodes);
    for (const auto& value : check) {
        if (value.status.is_bad()) {
            state.SkipWithError("a benchmark variable reads bad");
            return;
        }
    }
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto values = client.read_values(nodes);
        benchmark::DoNotOptimize(values.data());
    }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    double rate = double(state.iterations()) / elapsed.count();
    state.counters["round_trips_per_s"] = rate;
    figures()[pairing] = rate;  // the last, longest run of this pairing stays
    state.counters["values_per_round_trip"] = variable_count;
}

void node_client(benchmark::State& state, const std::string& pairing, bool our_server) {
    auto endpoint = our_server ? servers().ours() : servers().node();
    for (auto _ : state) {
        interop::NodeProcess process(
            "read_bench.js",
            {"--endpoint=" + endpoint, "--seconds=" + std::to_string(node_client_seconds)});
        auto line = process.read_line(std::chrono::seconds(120));
        auto key = line.find("\"round_trips_per_second\":");
        if (key == std::string::npos) {
            state.SkipWithError(("node-opcua client printed " + line).c_str());
            return;
        }
        double rate = std::stod(line.substr(key + 25));
        state.SetIterationTime(node_client_seconds);
        state.counters["round_trips_per_s"] = rate;
        figures()[pairing] = rate;
    }
    state.counters["values_per_round_trip"] = variable_count;
}

void print_table() {
    auto& f = figures();
    auto get = [&](const std::string& key) { return f.count(key) ? f[key] : 0.0; };
    double oc_os = get("our_client/our_server");
    double nc_os = get("node_client/our_server");
    double oc_ns = get("our_client/node_server");
    double nc_ns = get("node_client/node_server");
    std::printf("\nRead of %d Double variables, round trips per second\n", variable_count);
    std::printf("%-16s %16s %16s\n", "", "our server", "node-opcua server");
    std::printf("%-16s %16.1f %16.1f\n", "our client", oc_os, oc_ns);
    std::printf("%-16s %16.1f %16.1f\n", "node-opcua client", nc_os, nc_ns);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf(
        "our server / node-opcua server: %.1fx with our client, %.1fx with node-opcua's (target "
        "10x)\n",
        ratio(oc_os, oc_ns), ratio(nc_os, nc_ns));
    std::printf(
        "our client / node-opcua client: %.1fx on our server, %.1fx on node-opcua's (target 5x)\n",
        ratio(oc_os, nc_os), ratio(oc_ns, nc_ns));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (bool our_server : {true, false}) {
        std::string server = our_server ? "our_server" : "node_server";
        auto ours = "our_client/" + server;
        auto theirs = "node_client/" + server;
        benchmark::RegisterBenchmark(
            ("read_1000_doubles/" + ours).c_str(),
            [=](benchmark::State& state) { our_client(state, ours, our_server); })
            ->UseRealTime()
            ->MinTime(2.0)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(
            ("read_1000_doubles/" + theirs).c_str(),
            [=](benchmark::State& state) { node_client(state, theirs, our_server); })
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table();
    return 0;
}
