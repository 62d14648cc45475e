// A plant stand-in for the viewer benchmark: N Double variables below ns=2;s=T1, all given new
// values once a second in one batch, as a gateway publishes a large group. Prints its endpoint on
// the first line of stdout and runs until its stdin closes.
//
//   uaviewer_bench_server [N]      (default 10000)
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "opcua/server.hpp"

int main(int argc, char** argv) {
    const int variables = argc > 1 ? std::stoi(argv[1]) : 10000;
    opcua::ServerConfig config;
    config.port = 0;
    opcua::Server server(config);
    const uint16_t ns = server.add_namespace("urn:workbench:bench:uaviewer");
    const opcua::NodeId folder(ns, "T1");
    server.add_folder(opcua::NodeId(0, opcua::id::ObjectsFolder), folder, "T1");
    std::vector<opcua::ValueUpdate> batch;
    for (int i = 0; i < variables; ++i) {
        const std::string name = "T1.V" + std::to_string(i);
        server.add_variable(folder, opcua::NodeId(ns, name), name,
                            opcua::NodeId(0, opcua::id::Double), 0.0, false);
        batch.push_back({.node_id = opcua::NodeId(ns, name),
                         .value = 0.0,
                         .status = opcua::status::Good,
                         .source_timestamp = opcua::DateTime::now()});
    }
    server.start();
    std::cout << server.endpoint_url() << std::endl;

    // Every variable changes every second, so every poll of the viewer brings new texts.
    pollfd input{.fd = 0, .events = POLLIN, .revents = 0};
    for (long second = 1;; ++second) {
        if (::poll(&input, 1, 1000) > 0) {
            char discard[256];
            if (::read(0, discard, sizeof discard) <= 0)
                break;
        }
        const opcua::DateTime now = opcua::DateTime::now();
        for (int i = 0; i < variables; ++i) {
            batch[i].value = 50.0 + 10.0 * std::sin(0.1 * second + i);
            batch[i].source_timestamp = now;
        }
        server.set_values(batch);
    }
    server.stop();
    return 0;
}
