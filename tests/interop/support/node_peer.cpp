#include "node_peer.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace interop {
namespace {

// `node <script> <arguments...>`, once node-opcua is known to be installed.
std::vector<std::string> node_command(const std::string& script,
                                      const std::vector<std::string>& arguments) {
    if (access((scripts_dir() + "/node_modules/node-opcua").c_str(), F_OK) != 0) {
        throw std::runtime_error("node-opcua is not installed in " + scripts_dir() +
                                 " (run ./run deps)");
    }
    std::vector<std::string> command{"node", scripts_dir() + "/" + script};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

// Scripts outside this folder find node-opcua through NODE_PATH.
std::vector<std::string> node_environment() {
    std::filesystem::create_directories(INTEROP_XDG_CONFIG_HOME);
    return {std::string("XDG_CONFIG_HOME=") + INTEROP_XDG_CONFIG_HOME,
            "NODE_PATH=" + scripts_dir() + "/node_modules"};
}

uint16_t parse_port(const std::string& line) {
    auto port = std::strtoul(line.c_str(), nullptr, 10);
    if (port == 0 || port > 65535)
        throw std::runtime_error("node server printed \"" + line + "\"");
    return static_cast<uint16_t>(port);
}

}  // namespace

std::string scripts_dir() {
    return INTEROP_SCRIPTS_DIR;
}

NodeProcess::NodeProcess(const std::string& script, const std::vector<std::string>& arguments)
    : script_(script), process_(node_command(script, arguments), node_environment()) {}

NodeProcess::~NodeProcess() {
    process_.close_stdin();
    process_.signal(SIGCONT);  // a frozen server must be able to end
    process_.wait(std::chrono::seconds(5));
}

std::string NodeProcess::read_line(std::chrono::milliseconds timeout) {
    auto line = process_.read_line(timeout);
    if (!line) {
        throw std::runtime_error(script_ + " printed no line in time or ended; its log:\n" + log());
    }
    return *line;
}

void NodeProcess::write_line(const std::string& line) {
    process_.send_line(line);
}

int NodeProcess::wait() {
    auto status = process_.wait(std::chrono::minutes(1));
    if (!status) {
        throw std::runtime_error(script_ + " did not end within a minute");
    }
    return *status;
}

// Loading node-opcua and creating its certificates at first start takes seconds on a busy
// machine, hence the generous start-up wait.
NodeServer::NodeServer(const std::vector<std::string>& options)
    : process_("server.js", options),
      port_(parse_port(process_.read_line(std::chrono::seconds(60)))) {}

std::string NodeServer::endpoint() const {
    return "opc.tcp://127.0.0.1:" + std::to_string(port_) + "/UA/Test";
}

void NodeServer::restart(std::chrono::milliseconds pause) {
    process_.write_line("restart " + std::to_string(pause.count()));
    parse_port(process_.read_line(pause + std::chrono::seconds(30)));
}

void NodeServer::freeze() {
    kill(process_.pid(), SIGSTOP);
}
void NodeServer::thaw() {
    kill(process_.pid(), SIGCONT);
}

}  // namespace interop
