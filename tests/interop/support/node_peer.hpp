#pragma once
// Runs one node-opcua script from tests/interop as a child process: the server fixture
// (server.js) or the benchmark client. The server prints its port when it listens and takes
// "restart MS" and "quit" commands on stdin.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace interop {

// Folder of the node scripts and of their node_modules.
std::string scripts_dir();

class NodeProcess {
  public:
    // Starts `node <scripts_dir>/<script> <arguments...>` with XDG_CONFIG_HOME inside the build
    // folder (node-opcua writes its certificates there).
    NodeProcess(const std::string& script, const std::vector<std::string>& arguments);
    ~NodeProcess();  // closes stdin, waits briefly, then kills
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    // The next line of stdout; throws std::runtime_error after `timeout` or at end of output.
    std::string read_line(std::chrono::milliseconds timeout);
    void write_line(const std::string& line);
    // Waits for the process to end; its exit status.
    int wait();
    pid_t pid() const { return pid_; }
    // Everything the process wrote to standard error so far (node-opcua's own log).
    std::string log() const;

  private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::string buffered_;
    std::string log_path_;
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

  private:
    NodeProcess process_;
    uint16_t port_ = 0;
};

}  // namespace interop
