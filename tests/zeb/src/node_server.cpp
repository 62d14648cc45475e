#include "zeb/node_server.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zeb::test {
namespace {

// node-opcua makes its certificates on first start, which takes a while on a slow machine.
constexpr auto start_timeout = std::chrono::seconds(90);

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            throw std::runtime_error("node server: cannot write its command pipe");
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

NodeServer::NodeServer(std::vector<std::string> options) {
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("node server: pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);

    // node-opcua keeps its certificates in a configuration folder inside the build folder.
    const std::string config = ZEB_NODE_CONFIG_DIR;
    std::filesystem::create_directories(config);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).rfind("XDG_CONFIG_HOME=", 0) != 0)
            env_strings.emplace_back(*e);
    env_strings.push_back("XDG_CONFIG_HOME=" + config);
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> arg_strings{"node", std::string(ZEB_INTEROP_DIR) + "/server.js"};
    arg_strings.insert(arg_strings.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& s : arg_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    const int rc = ::posix_spawnp(&_pid, "node", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    _to_child = in_pipe[1];
    _from_child = out_pipe[0];
    if (rc != 0) {
        _pid = -1;
        throw std::runtime_error("node server: cannot start node");
    }
    _port = _read_port();
}

NodeServer::~NodeServer() {
    if (_pid > 0) {
        try {
            write_all(_to_child, "quit\n");
        } catch (const std::exception&) {
        }
        ::close(_to_child);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (::waitpid(_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(_pid, SIGKILL);
                ::waitpid(_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } else if (_to_child >= 0) {
        ::close(_to_child);
    }
    if (_from_child >= 0)
        ::close(_from_child);
}

std::string NodeServer::endpoint() const {
    return "opc.tcp://127.0.0.1:" + std::to_string(_port) + "/UA/Test";
}

void NodeServer::restart(int pause_ms) {
    write_all(_to_child, "restart " + std::to_string(pause_ms) + "\n");
    const int port = _read_port();
    if (port != _port)
        throw std::runtime_error("node server: restarted on another port");
}

void NodeServer::kill() {
    if (_pid <= 0)
        return;
    ::kill(_pid, SIGKILL);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _pid = -1;
}

// The server announces that it listens with its port number alone on one line.
int NodeServer::_read_port() {
    const auto deadline = std::chrono::steady_clock::now() + start_timeout;
    for (;;) {
        for (auto newline = _pending.find('\n'); newline != std::string::npos;
             newline = _pending.find('\n')) {
            const std::string line = _pending.substr(0, newline);
            _pending.erase(0, newline + 1);
            if (!line.empty() && std::all_of(line.begin(), line.end(),
                                             [](unsigned char c) { return std::isdigit(c); }))
                return std::stoi(line);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("node server: no port within the timeout");
        pollfd fd{_from_child, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(_from_child, buffer, sizeof buffer);
        if (n <= 0)
            throw std::runtime_error("node server: ended before it listened");
        _pending.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace zeb::test
