#include "zeb/node_server.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>

namespace zeb::test {
namespace {

using namespace std::chrono_literals;

// node-opcua makes its certificates on first start, which takes a while on a slow machine.
constexpr auto start_timeout = 90s;

}  // namespace

NodeServer::NodeServer(std::vector<std::string> options) {
    // node-opcua keeps its certificates in a configuration folder inside the build folder.
    std::filesystem::create_directories(ZEB_NODE_CONFIG_DIR);
    std::vector<std::string> argv{"node", std::string(ZEB_INTEROP_DIR) + "/server.js"};
    argv.insert(argv.end(), options.begin(), options.end());
    _process = std::make_unique<e2e::ChildProcess>(
        argv, std::vector<std::string>{std::string("XDG_CONFIG_HOME=") + ZEB_NODE_CONFIG_DIR});
    _port = _read_port();
}

NodeServer::~NodeServer() {
    if (!_process->running())
        return;
    try {
        _process->send_line("quit");
        _process->close_stdin();
    } catch (const std::exception&) {
    }
    _process->wait(10s);  // what is still running then is killed by the process's destructor
}

std::string NodeServer::endpoint() const {
    return "opc.tcp://127.0.0.1:" + std::to_string(_port) + "/UA/Test";
}

void NodeServer::restart(int pause_ms) {
    _process->send_line("restart " + std::to_string(pause_ms));
    if (_read_port() != _port)
        throw std::runtime_error("node server: restarted on another port");
}

void NodeServer::kill() {
    _process->signal(SIGKILL);
    _process->wait(10s);
}

// The server announces that it listens with its port number alone on one line.
int NodeServer::_read_port() {
    const auto deadline = std::chrono::steady_clock::now() + start_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto line = _process->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!line)
            break;
        if (!line->empty() && std::all_of(line->begin(), line->end(),
                                          [](unsigned char c) { return std::isdigit(c); }))
            return std::stoi(*line);
    }
    throw std::runtime_error("node server: no port announced; its errors: " +
                             _process->stderr_text());
}

}  // namespace zeb::test
