// opcgate's memory with the history of every tag: the fractionator and SISO at --speed 100 for
// an hour of model time (the default --history 1h, so every ring ends full). Prints the gateway's
// resident size once both models have joined and once the rings are full, and the rings' own
// accounting (values and bytes) that opcgate reports when it stops. Figures only, no verdict.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "opcua/client.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Takes the VmRSS line of the process's status file, which the kernel gives in kB; stol skips the
// spaces after the six-character prefix and stops at " kB". Throws if the line is absent or the
// process is gone.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
}

// Waits for a line of opcgate's standard error that matches pattern; returns its groups.
std::vector<std::string> wait_for_log(const e2e::ChildProcess& gateway, const std::regex& pattern,
                                      std::chrono::seconds timeout) {
    // Searches all the standard error gathered so far, every 50 ms, so a line logged before the
    // call still matches; on timeout it throws with that text. Group 0 is the whole match.
    auto deadline = Clock::now() + timeout;
    for (;;) {
        const std::string text = gateway.stderr_text();
        std::smatch found;
        if (std::regex_search(text, found, pattern))
            return {found.begin(), found.end()};
        if (Clock::now() > deadline)
            throw std::runtime_error("opcgate did not log what was awaited:\n" + text);
        std::this_thread::sleep_for(50ms);
    }
}

// The values one tag's history holds now.
std::size_t history_size(opcua::Client& client, const opcua::NodeId& node) {
    auto now = opcua::DateTime::now();
    // Reads raw history from tick 1 to one second past now, since a DateTime tick is 100 ns and
    // 10,000,000 ticks make a second.
    return client
        .history_read_raw(
            node, {.start = opcua::DateTime{1}, .end = opcua::DateTime{now.ticks + 10'000'000}})
        .size();
}

}  // namespace

int main() {
    constexpr double speed = 100;
    constexpr double model_hour = 3600;
    // Port 0 lets opcgate choose free ports; its first line gives the OPC UA endpoint (group 1)
    // and the model port (group 2).
    e2e::ChildProcess gateway(
        {OPCGATE_PATH, "--speed", "100", "--opcua-port", "0", "--model-port", "0"});
    auto banner = gateway.read_line(20s);
    std::smatch ports;
    static const std::regex banner_pattern(
        R"((opc\.tcp://[0-9.]+:[0-9]+).*model port [0-9.]+:([0-9]+))");
    if (!banner || !std::regex_search(*banner, ports, banner_pattern)) {
        std::cerr << "opcgate did not start: " << gateway.stderr_text() << "\n";
        return 1;
    }
    const std::string endpoint = ports[1];
    const std::string model_port = ports[2];
    e2e::ChildProcess siso({SISO_PATH, "--port", model_port, "--group", "T1"});
    e2e::ChildProcess fractionator({FRACTIONATOR_PATH, "--port", model_port, "--group", "F1"});

    // Each group's sampling time says how many steps an hour of model time is.
    std::map<std::string, double> periods;
    // Each group's line gives its tag count and sampling time; a sampling time of 0.5 s means
    // 7,200 values a tag in an hour of model time.
    for (const std::string group : {"T1", "F1"}) {
        auto found = wait_for_log(
            gateway,
            std::regex("group " + group + R"( \((\d+) tags.*sampling time ([0-9.e+-]+) s)"), 30s);
        periods[group] = std::stod(found[2]);
        std::cout << "group " << group << ": " << found[1] << " tags, sampling time "
                  << periods[group] << " s, " << model_hour / periods[group]
                  << " values a tag in an hour of model time\n";
    }
    // The baseline is taken once both groups have logged, before this client connects.
    const long before = resident_kib(gateway.pid());
    std::cout << "opcgate resident once both models joined: " << before << " KiB\n";

    opcua::Client client;
    client.connect(endpoint);
    std::map<std::string, opcua::NodeId> probes;
    // Whether a group's history is full is judged by one variable, the first found under the
    // group's node in namespace 2.
    for (const auto& [group, period] : periods) {
        auto children = client.browse(opcua::NodeId(2, group));
        if (children.empty())
            throw std::runtime_error("group " + group + " has no variables");
        probes[group] = children.front().node_id.node_id;
    }
    const auto started = Clock::now();
    // Three times the expected wall time plus a minute: at speed 100 an hour of model time is 36
    // s, so the limit is 168 s.
    const auto limit = started + std::chrono::duration<double>(model_hour / speed * 3 + 60);
    for (const auto& [group, period] : periods) {
        // The 1e-9 keeps an exact quotient such as 3600 / 0.5 = 7200 from being rounded up by
        // floating error; 3600 / 0.7 gives 5142.86, so 5143.
        const auto full = static_cast<std::size_t>(std::ceil(model_hour / period - 1e-9));
        while (history_size(client, probes[group]) < full) {
            if (Clock::now() > limit)
                throw std::runtime_error("group " + group + " did not fill an hour of history");
            std::this_thread::sleep_for(500ms);
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    const long after = resident_kib(gateway.pid());
    client.disconnect();
    // The ring accounting appears in the log only as opcgate stops, so it is awaited after SIGINT
    // and the wait.
    gateway.signal(SIGINT);
    gateway.wait(30s);
    auto usage = wait_for_log(
        gateway, std::regex(R"(history: (\d+) values of (\d+) variables in (\d+) bytes)"), 10s);
    const double values = std::stod(usage[1]);
    const double bytes = std::stod(usage[3]);
    std::cout << std::fixed << std::setprecision(1);
    std::cout << "an hour of model time took " << wall << " s of wall time\n";
    std::cout << "opcgate resident with full rings: " << after << " KiB (+" << after - before
              << " KiB)\n";
    // Bytes a value two ways: 1,000,000 values in 16,000,000 bytes gives 16.00 by the rings'
    // accounting, and resident growth in KiB times 1024 over the same values gives the second
    // figure.
    std::cout << "history rings: " << usage[1] << " values of " << usage[2] << " variables in "
              << usage[3] << " bytes: " << std::setprecision(2) << bytes / values
              << " bytes a value by the rings' accounting, " << (after - before) * 1024.0 / values
              << " bytes a value by resident growth\n";
    return 0;
}
