#include "workbench.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <regex>
#include <stdexcept>

namespace e2e {

std::string program_path(const std::string& name) {
    static const std::vector<std::pair<std::string, std::string>> programs = {
        {"opcgate", OPCGATE_PATH},
        {"SISO", SISO_PATH},
        {"plant_integrating", PLANT_INTEGRATING_PATH},
        {"fractionator", FRACTIONATOR_PATH},
        {"plant_coupled", PLANT_COUPLED_PATH},
        {"plant_scheduled", PLANT_SCHEDULED_PATH},
        {"plant_feedforward", PLANT_FEEDFORWARD_PATH},
    };
    for (const auto& [program, path] : programs) {
        if (program == name) {
            return path;
        }
    }
    throw std::invalid_argument("no program named " + name + " is built for these tests");
}

Gateway::Gateway(const GatewayOptions& options) {
    std::vector<std::string> argv = options.wrapper;
    argv.insert(argv.end(),
                {program_path("opcgate"), "--opcua-port", std::to_string(options.opcua_port),
                 "--model-port", std::to_string(options.model_port), "--speed", options.speed});
    argv.insert(argv.end(), options.extra_arguments.begin(), options.extra_arguments.end());
    _process = std::make_unique<ChildProcess>(argv);
    // The first line of stdout names the ports it took.
    auto banner = _process->read_line(20s);
    if (!banner) {
        throw std::runtime_error("opcgate did not start: " + _process->stderr_text());
    }
    std::smatch found;
    static const std::regex pattern(R"((opc\.tcp://[0-9.]+:[0-9]+).*model port [0-9.]+:([0-9]+))");
    if (!std::regex_search(*banner, found, pattern)) {
        throw std::runtime_error("unexpected opcgate banner: " + *banner);
    }
    _endpoint = found[1];
    _model_port = std::stoi(found[2]);
}

int Gateway::opcua_port() const {
    return std::stoi(_endpoint.substr(_endpoint.rfind(':') + 1));
}

std::string next_line(int socket, ctlkit::gate::LineBuffer& input) {
    for (;;) {
        if (auto line = input.next_line()) {
            return *line;
        }
        pollfd waiting{socket, POLLIN, 0};
        char bytes[65536];
        ssize_t n = ::poll(&waiting, 1, 20000) == 1 ? ::recv(socket, bytes, sizeof bytes, 0) : -1;
        if (n <= 0) {
            throw std::runtime_error("no line from the model port");
        }
        input.append(bytes, static_cast<std::size_t>(n));
    }
}

bool wait_for_log(const ChildProcess& process, const std::string& text,
                  std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (process.stderr_text().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::unique_ptr<ChildProcess> start_model(const std::string& program, int port,
                                          const std::string& group) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        program_path(program), "--port", std::to_string(port), "--group", group});
}

OpcClient::OpcClient(const std::string& endpoint) {
    _process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"node", OPC_CLIENT_SCRIPT, endpoint},
        std::vector<std::string>{std::string("NODE_PATH=") + NODE_MODULES_DIR,
                                 std::string("XDG_CONFIG_HOME=") + SCRATCH_DIR});
    auto ready = json_line(60s);
    if (!ready || nlohmann::json::parse(*ready).value("ready", false) != true) {
        throw std::runtime_error("the OPC UA client did not connect: " + ready.value_or("") +
                                 _process->stderr_text());
    }
}

// node-opcua writes its own log lines to stdout too; the answers are the lines holding an object.
std::optional<std::string> OpcClient::json_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto line = _process->read_line(std::max(left, 0ms));
        if (!line || line->starts_with('{')) {
            return line;
        }
    }
}

OpcClient::~OpcClient() {
    // Closing stdin ends the session politely; the process is killed if that takes long.
    _process->close_stdin();
    _process->wait(2s);
}

nlohmann::json OpcClient::call(const nlohmann::json& command, std::chrono::milliseconds timeout) {
    _process->send_line(command.dump());
    auto line = json_line(timeout);
    if (!line) {
        throw std::runtime_error("no answer from the OPC UA client to " + command.dump() + ": " +
                                 _process->stderr_text());
    }
    nlohmann::json answer = nlohmann::json::parse(*line);
    if (answer.contains("error")) {
        throw std::runtime_error("OPC UA client: " + answer["error"].get<std::string>());
    }
    return answer;
}

nlohmann::json OpcClient::browse(const std::string& node) {
    return call({{"op", "browse"}, {"node", node}})["refs"];
}

nlohmann::json OpcClient::read(const std::vector<std::string>& nodes) {
    return call({{"op", "read"}, {"nodes", nodes}})["values"];
}

std::string OpcClient::write(const std::string& node, const nlohmann::json& value,
                             const std::string& type) {
    return call({{"op", "write"}, {"node", node}, {"value", value}, {"type", type}})["status"];
}

nlohmann::json OpcClient::attributes(const std::string& node) {
    return call({{"op", "attributes"}, {"node", node}});
}

void OpcClient::wait_for_group(const std::string& group, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        try {
            if (!browse("ns=2;s=" + group).empty()) {
                return;
            }
        } catch (const std::runtime_error&) {
            // The folder does not exist until the model has registered.
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("group " + group + " did not appear");
        }
        std::this_thread::sleep_for(50ms);
    }
}

std::string node_of(const std::string& group, const std::string& tag) {
    return "ns=2;s=" + group + "." + tag;
}

std::vector<std::string> nodes_of(const std::string& group, const std::vector<std::string>& tags) {
    std::vector<std::string> nodes;
    for (const auto& tag : tags) {
        nodes.push_back(node_of(group, tag));
    }
    return nodes;
}

double run_count(OpcClient& client, const std::string& group) {
    return client.read({node_of(group, "RunCount")})[0]["value"].get<double>();
}

void wait_steps(OpcClient& client, double steps, const std::string& group) {
    double target = run_count(client, group) + steps;
    auto value = client.wait_for(node_of(group, "RunCount"), [&](const nlohmann::json& v) {
        return v["value"].is_number() && v["value"].get<double>() >= target;
    });
    if (!(value["value"].get<double>() >= target)) {
        throw std::runtime_error("group " + group + ": the model stopped stepping");
    }
}

}  // namespace e2e
