#pragma once
// The pieces of a running workbench that the end-to-end tests start: opcgate on free ports, model
// programs, and node-opcua's client as the independent observer.
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "ctlkit/gate_protocol.hpp"

namespace e2e {

using namespace std::chrono_literals;

// Path of a built program; throws std::invalid_argument for a name that is not one.
std::string program_path(const std::string& name);

struct GatewayOptions {
    std::string speed = "0";
    // Port 0 lets opcgate pick a free port.
    int model_port = 0;
    int opcua_port = 0;
    std::vector<std::string> extra_arguments{};
    // Runs opcgate through this command line (prlimit with its options, say).
    std::vector<std::string> wrapper{};
};

class Gateway {
  public:
    // Port 0 lets opcgate pick a free port (for models, for OPC UA clients); a gateway restarted
    // on the ports of the last one is found again by its models and clients.
    explicit Gateway(const GatewayOptions& options);
    explicit Gateway(const std::string& speed, int model_port = 0, int opcua_port = 0)
        : Gateway(
              GatewayOptions{.speed = speed, .model_port = model_port, .opcua_port = opcua_port}) {}
    int opcua_port() const;
    const std::string& endpoint() const { return _endpoint; }
    int model_port() const { return _model_port; }
    ChildProcess& process() { return *_process; }

  private:
    std::unique_ptr<ChildProcess> _process;
    std::string _endpoint;
    int _model_port = 0;
};

std::unique_ptr<ChildProcess> start_model(const std::string& program, int port,
                                          const std::string& group);

class OpcClient {
  public:
    explicit OpcClient(const std::string& endpoint);
    ~OpcClient();
    // Sends one command and returns its answer; throws when the client reports an error.
    nlohmann::json call(const nlohmann::json& command, std::chrono::milliseconds timeout = 30s);
    nlohmann::json browse(const std::string& node);
    // One read request for all nodes: each answer holds value, status and sourceTimestamp.
    nlohmann::json read(const std::vector<std::string>& nodes);
    // value: a number, or "NaN", "Infinity", "-Infinity"; type: the OPC UA built-in type name.
    std::string write(const std::string& node, const nlohmann::json& value,
                      const std::string& type = "Double");
    // {"dataType": ..., "accessLevel": ..., "userAccessLevel": ...}
    nlohmann::json attributes(const std::string& node);
    // Waits until browsing node finds at least one reference.
    void wait_for_group(const std::string& group, std::chrono::milliseconds timeout = 20s);
    // Waits until the value of node, read again and again, satisfies accept.
    template <class Accept>
    nlohmann::json wait_for(const std::string& node, Accept accept,
                            std::chrono::milliseconds timeout = 20s);

  private:
    std::optional<std::string> json_line(std::chrono::milliseconds timeout);

    std::unique_ptr<ChildProcess> _process;
};

std::string node_of(const std::string& group, const std::string& tag);
std::vector<std::string> nodes_of(const std::string& group, const std::vector<std::string>& tags);

// Reads one line from a model-port socket, waiting at most 20 s; throws when none comes.
std::string next_line(int socket, ctlkit::gate::LineBuffer& input);
// Waits until the program's standard error holds text; false when it did not within timeout.
bool wait_for_log(const ChildProcess& process, const std::string& text,
                  std::chrono::milliseconds timeout = 20s);

double run_count(OpcClient& client, const std::string& group = "T1");
// Waits until RunCount has gone past its current value by steps; throws when it does not.
void wait_steps(OpcClient& client, double steps, const std::string& group = "T1");

template <class Accept>
nlohmann::json OpcClient::wait_for(const std::string& node, Accept accept,
                                   std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        nlohmann::json value = read({node})[0];
        if (accept(value) || std::chrono::steady_clock::now() > deadline) {
            return value;
        }
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace e2e
