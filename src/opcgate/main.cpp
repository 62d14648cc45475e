// opcgate: hosts every model program's tag group on an OPC UA server and paces the models.
#include <malloc.h>
#include <sys/resource.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>
#include <system_error>

#include "group_table.hpp"
#include "model_port.hpp"
#include "net/signal_watch.hpp"
#include "opcua/server.hpp"
#include "simulation.hpp"

namespace {

struct Options {
    std::string address = "127.0.0.1";
    int opcua_port = 22200;
    int model_port = 22210;
    double speed = 1.0;
    opcgate::ModelPortLimits model_limits;
    double register_timeout_seconds = 5.0;
    // Empty: nothing is remembered across restarts.
    std::string state_dir;
    opcgate::HistoryDepth history;
};

// Every client and model program holds a descriptor: take all the process may have.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::cerr << "opcgate: cannot raise the descriptor limit to " << limit.rlim_max << ": "
                  << std::strerror(errno) << std::endl;
    }
}

// A client's large buffers (a Publish response of many samples, a big Read) go straight to the
// system and back. The allocator would otherwise raise its threshold after the first such free
// and carve later ones out of its per-thread pools, where the freed space stays resident: under
// clients that come and go, the gateway's memory climbed by about 10 MB a minute.
void keep_large_buffers_out_of_the_pools() {
    constexpr int large_buffer_bytes = 256 * 1024;
    ::mallopt(M_MMAP_THRESHOLD, large_buffer_bytes);
}

// What the tags' history holds at the end, by the rings' own accounting.
void report_history(const opcua::Server& server) {
    auto usage = server.history_usage();
    std::cerr << "opcgate: history: " << usage.samples << " values of " << usage.variables
              << " variables in " << usage.bytes << " bytes";
    if (usage.samples > 0)
        std::cerr << " (" << double(usage.bytes) / double(usage.samples) << " bytes a value)";
    std::cerr << std::endl;
}

int serve(const Options& options) {
    // Before any thread starts, so that the server's threads inherit the blocked signals and only
    // the model port's loop hears them.
    net::SignalWatch signals;
    opcua::ServerConfig config;
    config.host = options.address;
    config.port = static_cast<std::uint16_t>(options.opcua_port);
    config.application_name = "opcgate";
    opcua::Server server(config);
    // Before the groups, so that it outlives every handler the server may still run.
    opcgate::Simulation simulation(server, server.add_namespace(opcgate::GroupTable::namespace_uri),
                                   options.speed);
    std::unique_ptr<opcgate::StateFile> state;
    if (!options.state_dir.empty()) {
        state = std::make_unique<opcgate::StateFile>(options.state_dir);
    }
    opcgate::GroupTable groups(server, state.get(), opcua::DateTime::now, options.history);
    opcgate::ModelPort models(groups, options.address, options.model_port, options.speed,
                              options.model_limits);
    groups.route_other_writes([&simulation](const opcua::NodeId& node, double value) {
        return simulation.accept_write(node, value);
    });
    models.control_with(simulation);
    try {
        server.start();
    } catch (const opcua::StatusError& error) {
        std::cerr << "opcgate: cannot start the OPC UA server on " << options.address << ":"
                  << options.opcua_port << ": " << error.what() << std::endl;
        return 1;
    }
    std::cout << "opcgate: OPC UA endpoint opc.tcp://" << options.address << ":" << server.port()
              << ", model port " << options.address << ":" << models.port() << ", speed "
              << options.speed << std::endl;
    models.run(signals);
    std::cerr << "opcgate: stopping" << std::endl;
    simulation.shut_down();
    report_history(server);
    groups.save_state();
    server.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"OPC gateway: hosts the model programs' tag groups on an OPC UA server",
                 "opcgate"};
    app.add_option("--address", options.address, "listening address of both ports")
        ->capture_default_str();
    app.add_option("--opcua-port", options.opcua_port, "OPC UA server port (0: any free port)")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    app.add_option("--model-port", options.model_port, "model programs' port (0: any free port)")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    app.add_option("--speed", options.speed,
                   "model seconds per second; 0 steps as fast as the models answer")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--max-unregistered", options.model_limits.max_unregistered,
                   "model connections that may wait for their registration at once")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--register-timeout", options.register_timeout_seconds,
                   "seconds a model connection may take to register")
        ->capture_default_str()
        ->check(CLI::Range(0.001, 3600.0));
    app.add_option("--state-dir", options.state_dir,
                   "folder where the gateway remembers its groups across restarts");
    std::string history = "1h";
    app.add_option("--history", history,
                   "history kept of every variable for OPC UA HistoryRead: samples (3600) or "
                   "model time (3600s, 30min, 1h; each group's sampling time gives its samples); "
                   "0 keeps none")
        ->capture_default_str();
    app.failure_message(CLI::FailureMessage::help);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    }
    if (!std::isfinite(options.speed)) {
        std::cerr << "opcgate: --speed must be a finite number" << std::endl;
        return 2;
    }
    if (options.speed > 0 && options.speed < opcgate::min_positive_speed) {
        std::cerr << "opcgate: --speed " << options.speed
                  << " is too slow: a positive speed must be at least "
                  << opcgate::min_positive_speed
                  << " (one model second per day); 0 steps as fast as the models answer"
                  << std::endl;
        return 2;
    }
    try {
        options.history = opcgate::parse_history_depth(history);
    } catch (const std::invalid_argument& error) {
        std::cerr << "opcgate: " << error.what() << std::endl;
        return 2;
    }
    options.model_limits.register_timeout = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::llround(options.register_timeout_seconds * 1000)));
    raise_descriptor_limit();
    keep_large_buffers_out_of_the_pools();
    try {
        return serve(options);
    } catch (const std::system_error& error) {
        std::cerr << "opcgate: cannot listen for models on " << error.what() << std::endl;
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "opcgate: " << error.what() << std::endl;
        return 1;
    }
}
