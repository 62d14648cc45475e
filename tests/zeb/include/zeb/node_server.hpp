#pragma once
// The node-opcua interop server (tests/interop/server.js) as a child process of a test: started
// on a free port of 127.0.0.1, restartable on the same port, shut down by the destructor.
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace zeb::test {

class NodeServer {
  public:
    // options: server.js options such as "--variables=10000".
    explicit NodeServer(std::vector<std::string> options = {});
    ~NodeServer();
    NodeServer(const NodeServer&) = delete;
    NodeServer& operator=(const NodeServer&) = delete;

    int port() const { return _port; }
    std::string endpoint() const;

    // Shuts the server down, waits pause_ms, starts a fresh one on the same port and returns once
    // it listens.
    void restart(int pause_ms = 0);
    // Stops the process now, as a crash would (no goodbye to the clients).
    void kill();

  private:
    int _read_port();

    std::unique_ptr<e2e::ChildProcess> _process;
    int _port = 0;
};

}  // namespace zeb::test
