// Our server as a process of its own for bench_opcua_read, so that the CPU time it spends is
// measured apart from the client's: it hosts the benchmark variables (folder Bench, namespace
// 2), prints its endpoint URL on one line of stdout once it listens, and serves until its stdin
// reaches end of file or reads "quit".
#include <cstdio>
#include <iostream>
#include <string>

#include "opcua/server.hpp"
#include "read_variables.hpp"

int main() {
    opcua::ServerConfig config;
    config.port = 0;
    opcua::Server server(config);
    auto ns = server.add_namespace("urn:workbench:bench");
    opcua::NodeId folder(ns, "Bench");
    server.add_folder(opcua::NodeId(0, opcua::id::ObjectsFolder), folder, "Bench");
    for (int i = 0; i < bench::read_variable_count; ++i) {
        auto name = bench::read_variable_name(i);
        server.add_variable(folder, opcua::NodeId(ns, name), name, opcua::NodeId(0, 11u), double(i),
                            false);
    }
    server.start();
    std::printf("%s\n", server.endpoint_url().c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
    }
    server.stop();
    return 0;
}
