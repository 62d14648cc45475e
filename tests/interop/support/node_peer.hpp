#pragma once
// Child processes for the interop tests and benchmarks: node-opcua scripts from tests/interop
// (the server fixture, the benchmark client) and other programs serving as a peer.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace interop {

// Folder of the node scripts and of their node_modules.
std::string scripts_dir();

// A child process with stdin and stdout on pipes and stderr in a log file inside the build
// folder, started with XDG_CONFIG_HOME there too (node-opcua writes its certificates below it).
class ChildProcess {
  public:
    // Starts `command` (a program looked up on PATH, then its arguments) in `working_dir`.
    ChildProcess(const std::vector<std::string>& command, const std::string& working_dir);
    ~ChildProcess();  // closes stdin, waits briefly, then kills
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of stdout; throws std::runtime_error after `timeout` or at end of output.
    std::string read_line(std::chrono::milliseconds timeout);
    void write_line(const std::string& line);
    // Waits for the process to end; its exit status.
    int wait();
    pid_t pid() const { return pid_; }
    // User plus system CPU time the process has used so far, all its threads together (to the
    // kernel's clock tick, 10 ms here).
    std::chrono::nanoseconds cpu_time() const;
    // Everything the process wrote to standard error so far.
    std::string log() const;

  private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::string buffered_;
    std::string log_path_;
};

// One node script from tests/interop: the server fixture (server.js) or the benchmark client.
// The server prints its port when it listens and takes "restart MS" and "quit" commands on
// stdin.
class NodeProcess : public ChildProcess {
  public:
    // Starts `node <scripts_dir>/<script> <arguments...>` in scripts_dir().
    NodeProcess(const std::string& script, const std::vector<std::string>& arguments);
};

// The node-opcua server fixture (server.js), started with `options` ("--max-refs=40", ...).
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
