// Our server answering Reads of 1,000 Double variables in one request, over loopback, to the
// stack's raw protocol client: the server side of the comparison the client benchmark makes.
#include <benchmark/benchmark.h>

#include "opcua/server.hpp"
#include "raw_client.hpp"

namespace {

using namespace opcua;

void read_1000_doubles(benchmark::State& state) {
    ServerConfig config;
    config.port = 0;
    Server server(config);
    auto ns = server.add_namespace("urn:workbench:bench");
    NodeId folder(ns, "Bench");
    server.add_folder(NodeId(id::ObjectsFolder), folder, "Bench");
    ReadRequest read;
    for (int i = 0; i < 1000; ++i) {
        NodeId variable(ns, "Bench.V" + std::to_string(i));
        server.add_variable(folder, variable, "V" + std::to_string(i), NodeId(id::Double),
                            double(i), false);
        read.nodes_to_read.push_back(ReadValueId{variable, 13, {}, {}});
    }
    server.start();
    testing::RawClient client(server.port());
    client.connect_session();
    for (auto _ : state) {
        auto response = client.call<ReadResponse>(read);
        benchmark::DoNotOptimize(response.results.data());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(read_1000_doubles)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
