#pragma once
// node-opcua scripts as child processes for the interop tests and benchmarks: the server fixture
// (server.js), the benchmark client (read_bench.js) and the client scripts of other test folders.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace interop {

// Folder of the node scripts and of their node_modules.
std::string scripts_dir();

// `node <scripts_dir>/<script> <arguments...>`, with node-opcua found from any script folder and
// XDG_CONFIG_HOME inside the build folder (node-opcua writes its certificates below it). Its
// standard error is kept for log().
class NodeProcess {
  public:
    NodeProcess(const std::string& script, const std::vector<std::string>& arguments);
    ~NodeProcess();  // closes stdin and gives the script a few seconds to end; then it is killed

    // The next line of stdout; throws std::runtime_error, with the script's log, when none came
    // within `timeout` or the script ended.
    std::string read_line(std::chrono::milliseconds timeout);
    void write_line(const std::string& line);
    // Waits for the script to end; its exit status. Throws if it runs on for a minute.
    int wait();
    pid_t pid() const { return process_.pid(); }
    std::chrono::nanoseconds cpu_time() const { return process_.cpu_time(); }
    // Everything the script wrote to standard error so far (node-opcua's own log).
    std::string log() const { return process_.stderr_text(); }

  private:
    std::string script_;
    e2e::ChildProcess process_;
};

// The node-opcua server fixture (server.js), started with `options` ("--max-refs=40", ...). It
// prints its port when it listens and takes "restart MS" and "quit" commands on stdin.
class NodeServer {
  public:
    explicit NodeServer(const std::vector<std::string>& options = {});
    uint16_t port() const { return port_; }
    // "opc.tcp://127.0.0.1:<port>/UA/Test"
    std::string endpoint() const;
    // Shuts the server down, waits `pause`, starts it again on the same port with a fresh
    // address space; returns once it listens.
    void restart(std::chrono::milliseconds pause);
    // Freezes and thaws the process (SIGSTOP / SIGCONT): a server that stops answering.
    void freeze();
    void thaw();
    std::string log() const { return process_.log(); }
    std::chrono::nanoseconds cpu_time() const { return process_.cpu_time(); }

  private:
    NodeProcess process_;
    uint16_t port_ = 0;
};

}  // namespace interop
