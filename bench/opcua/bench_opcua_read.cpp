// Read of 1,000 Double variables in one request, round trips per second, for every pairing of
// client (ours, node-opcua's) and server (ours, node-opcua's). Both servers run as child
// processes (bench_opcua_read_host, tests/interop/server.js); node-opcua's client runs as one too
// (tests/interop/read_bench.js) and measures its own loop after a warm-up, so its start-up never
// counts.
//
// Two tables follow the runs. The first puts the four wall-clock rates side by side with the two
// ratios the stack is held to: our server >= 10x node-opcua's server to the same client, our
// client >= 5x node-opcua's client against the same server. A round trip waits on both sides in
// turn, so a slow peer caps the rate of a fast one; the second table therefore gives each side's
// CPU time per request and its capacity, requests per CPU-second, and the same ratios on those.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "node_peer.hpp"
#include "opcua/client.hpp"
#include "read_variables.hpp"

namespace {

using std::chrono::nanoseconds;

constexpr double node_client_seconds = 3.0;

// Our server in its own process (bench_opcua_read_host); it prints its endpoint when it listens.
class OurServer {
  public:
    OurServer() : process_({READ_HOST_PATH}) {
        endpoint_ = process_.read_line(std::chrono::seconds(30)).value_or("");
        if (endpoint_.empty()) {
            throw std::runtime_error("bench_opcua_read_host printed no endpoint: " +
                                     process_.stderr_text());
        }
    }
    const std::string& endpoint() const { return endpoint_; }
    nanoseconds cpu_time() const { return process_.cpu_time(); }

  private:
    e2e::ChildProcess process_;
    std::string endpoint_;
};

// Both servers hold the same 1,000 variables: ns=2;s=Bench.V0000 ... Bench.V0999.
class Servers {
  public:
    Servers() : node_({"--folder=Bench", "--variables=1000", "--tick=0"}) {}
    std::string endpoint(bool ours) const { return ours ? ours_.endpoint() : node_.endpoint(); }
    nanoseconds cpu_time(bool ours) const { return ours ? ours_.cpu_time() : node_.cpu_time(); }

  private:
    interop::NodeServer node_;
    OurServer ours_;
};

Servers& servers() {
    static Servers instance;
    return instance;
}

// What one pairing measured: its wall-clock rate and each side's CPU time per request.
struct Figures {
    double round_trips_per_s = 0;
    double server_cpu_ms = 0;
    double client_cpu_ms = 0;
};

std::map<std::string, Figures>& figures() {
    static std::map<std::string, Figures> measured;
    return measured;
}

nanoseconds own_cpu_time() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
}

double ms_per_request(nanoseconds cpu, double requests) {
    return requests > 0 ? std::chrono::duration<double, std::milli>(cpu).count() / requests : 0;
}

void record(benchmark::State& state, const std::string& pairing, const Figures& measured) {
    state.counters["round_trips_per_s"] = measured.round_trips_per_s;
    state.counters["server_cpu_ms"] = measured.server_cpu_ms;
    state.counters["client_cpu_ms"] = measured.client_cpu_ms;
    state.counters["values_per_round_trip"] = bench::read_variable_count;
    figures()[pairing] = measured;  // the last, longest run of this pairing stays
}

// Our client runs in this process, which holds nothing else that works meanwhile: the process's
// CPU time is the client's.
void our_client(benchmark::State& state, const std::string& pairing, bool our_server) {
    opcua::Client client;
    client.connect(servers().endpoint(our_server));
    std::vector<opcua::NodeId> nodes;
    for (int i = 0; i < bench::read_variable_count; ++i)
        nodes.emplace_back(uint16_t{2}, bench::read_variable_name(i));
    for (const auto& value : client.read_values(nodes)) {
        if (value.status.is_bad()) {
            state.SkipWithError("a benchmark variable reads bad");
            return;
        }
    }
    auto server_cpu = servers().cpu_time(our_server);
    auto client_cpu = own_cpu_time();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto values = client.read_values(nodes);
        benchmark::DoNotOptimize(values.data());
    }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    double requests = double(state.iterations());
    record(state, pairing,
           {requests / elapsed.count(),
            ms_per_request(servers().cpu_time(our_server) - server_cpu, requests),
            ms_per_request(own_cpu_time() - client_cpu, requests)});
}

double json_number(const std::string& line, const std::string& key) {
    auto found = line.find("\"" + key + "\":");
    if (found == std::string::npos)
        return -1;
    return std::stod(line.substr(found + key.size() + 3));
}

// node-opcua's client reports its own rate and CPU time; the server's CPU time is sampled when the
// client starts and ends its timed loop.
void node_client(benchmark::State& state, const std::string& pairing, bool our_server) {
    for (auto _ : state) {
        interop::NodeProcess process("read_bench.js",
                                     {"--endpoint=" + servers().endpoint(our_server),
                                      "--seconds=" + std::to_string(node_client_seconds)});
        auto line = process.read_line(std::chrono::seconds(120));
        auto server_cpu = servers().cpu_time(our_server);
        if (line.find("\"timing\":true") != std::string::npos)
            line = process.read_line(std::chrono::seconds(120));
        server_cpu = servers().cpu_time(our_server) - server_cpu;
        double rate = json_number(line, "round_trips_per_second");
        double round_trips = json_number(line, "round_trips");
        double client_cpu_seconds = json_number(line, "cpu_seconds");
        if (rate < 0 || round_trips <= 0 || client_cpu_seconds < 0) {
            state.SkipWithError(("node-opcua client printed " + line).c_str());
            return;
        }
        state.SetIterationTime(node_client_seconds);
        record(state, pairing,
               {rate, ms_per_request(server_cpu, round_trips),
                client_cpu_seconds * 1000.0 / round_trips});
    }
}

double ratio(double a, double b) {
    return b > 0 ? a / b : 0.0;
}

double per_cpu_second(double cpu_ms) {
    return cpu_ms > 0 ? 1000.0 / cpu_ms : 0.0;
}

double rate(const std::string& pairing) {
    return figures()[pairing].round_trips_per_s;
}

void print_wall_clock_table() {
    double oc_os = rate("our_client/our_server");
    double nc_os = rate("node_client/our_server");
    double oc_ns = rate("our_client/node_server");
    double nc_ns = rate("node_client/node_server");
    std::printf("\nRead of %d Double variables, round trips per second\n",
                bench::read_variable_count);
    std::printf("%-16s %16s %16s\n", "", "our server", "node-opcua server");
    std::printf("%-16s %16.1f %16.1f\n", "our client", oc_os, oc_ns);
    std::printf("%-16s %16.1f %16.1f\n", "node-opcua client", nc_os, nc_ns);
    std::printf(
        "our server / node-opcua server: %.1fx with our client, %.1fx with node-opcua's (target "
        "10x)\n",
        ratio(oc_os, oc_ns), ratio(nc_os, nc_ns));
    std::printf(
        "our client / node-opcua client: %.1fx on our server, %.1fx on node-opcua's (target 5x)\n",
        ratio(oc_os, nc_os), ratio(oc_ns, nc_ns));
}

// One side of ours against node-opcua's with the opposite side fixed, on capacity and on
// wall-clock rate.
struct Comparison {
    const char* label;
    const char* ours;    // pairing with our side
    const char* theirs;  // pairing with node-opcua's side
    bool servers;        // compares the servers (else the clients)
    const char* target;
};

void print_cpu_table() {
    std::printf(
        "\nRead of %d Double variables, CPU time per request and capacity (requests per "
        "CPU-second)\n",
        bench::read_variable_count);
    std::printf("%-40s %10s %10s %14s %14s\n", "client -> server", "server ms", "client ms",
                "server req/s", "client req/s");
    const std::pair<const char*, const char*> rows[] = {
        {"our client -> our server", "our_client/our_server"},
        {"node-opcua client -> our server", "node_client/our_server"},
        {"our client -> node-opcua server", "our_client/node_server"},
        {"node-opcua client -> node-opcua server", "node_client/node_server"}};
    for (const auto& [label, pairing] : rows) {
        const auto& f = figures()[pairing];
        std::printf("%-40s %10.3f %10.3f %14.0f %14.0f\n", label, f.server_cpu_ms, f.client_cpu_ms,
                    per_cpu_second(f.server_cpu_ms), per_cpu_second(f.client_cpu_ms));
    }
    const Comparison comparisons[] = {
        {"our server / node-opcua server, our client", "our_client/our_server",
         "our_client/node_server", true, "10x"},
        {"our server / node-opcua server, node-opcua client", "node_client/our_server",
         "node_client/node_server", true, "10x"},
        {"our client / node-opcua client, our server", "our_client/our_server",
         "node_client/our_server", false, "5x"},
        {"our client / node-opcua client, node-opcua server", "our_client/node_server",
         "node_client/node_server", false, "5x"}};
    std::printf("%-52s %10s %10s %7s\n", "ratio", "capacity", "wall clock", "target");
    for (const auto& c : comparisons) {
        auto capacity = [&](const char* pairing) {
            const auto& f = figures()[pairing];
            return per_cpu_second(c.servers ? f.server_cpu_ms : f.client_cpu_ms);
        };
        std::printf("%-52s %9.1fx %9.1fx %7s\n", c.label,
                    ratio(capacity(c.ours), capacity(c.theirs)),
                    ratio(rate(c.ours), rate(c.theirs)), c.target);
    }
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
    print_wall_clock_table();
    print_cpu_table();
    return 0;
}
