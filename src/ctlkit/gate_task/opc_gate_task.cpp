/*
 * Runs the model's side of the gateway protocol. run connects, builds one Session per connection,
 * and after a lost connection retries every second until a signal arrives or the gateway refuses
 * the group. A Session sends the registration first, then polls the socket and the signal
 * descriptor, passing received bytes through LineBuffer and decode into handle, which sends one
 * answer per step, save_state or load_state. run owns the StepErrorLog and hands it to every
 * Session, so repeated step failures stay rate-limited across reconnects. outage_reported keeps
 * the retry loop from printing a line every second.
 */
#include "ctlkit/opc_gate_task.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>

#include "ctlkit/gate_protocol.hpp"
#include "net/connect.hpp"
#include "net/descriptor.hpp"
#include "net/send.hpp"
#include "net/signal_watch.hpp"

namespace ctlkit {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A model whose step fails every period would otherwise flood standard error: each distinct error
// is reported at most once per second.
class StepErrorLog {
  public:
    void report(const std::string& group, const std::string& what) {
        auto now = Clock::now();
        // Identical text within a second of its last print is suppressed, e.g. the same error at 0
        // s, 0.4 s and 1.2 s prints at 0 s and 1.2 s; the timestamp moves only when a line is
        // printed.
        auto [entry, inserted] = _last.try_emplace(what, now);
        if (!inserted && now - entry->second < 1s) {
            return;
        }
        entry->second = now;
        // Pruning runs only past 256 distinct messages and drops entries not printed within the
        // last second.
        if (_last.size() > 256) {
            std::erase_if(_last, [&](const auto& item) { return now - item.second >= 1s; });
        }
        std::cerr << "group " << group << ": step failed: " << what << std::endl;
    }

  private:
    std::unordered_map<std::string, Clock::time_point> _last;
};

// run exits with 0 on stopped and 1 on refused, and reconnects after lost.
enum class SessionEnd { stopped, refused, lost };

// One connection to the gateway: register, then answer every step request until the connection
// or the process ends.
class Session {
  public:
    Session(net::Descriptor socket, const std::string& group, Simulink& simulator,
            StatefulModel* states, net::SignalWatch& signals, StepErrorLog& errors,
            std::string announce)
        : _socket(std::move(socket)),
          _group(group),
          _simulator(simulator),
          _states(states),
          _signals(signals),
          _errors(errors),
          _announce(std::move(announce)) {}

    // reason and registered are output parameters that run reads after the return; registered
    // refers to run's local, so it persists across every handle call of this connection.
    SessionEnd serve(std::string& reason, bool& registered) {
        if (!send_register()) {
            reason = "the connection closed";
            return SessionEnd::lost;
        }
        std::array<pollfd, 2> waiting{pollfd{_socket.get(), POLLIN, 0},
                                      pollfd{_signals.fd(), POLLIN, 0}};
        char bytes[65536];
        for (;;) {
            // A timeout of -1 waits indefinitely; EINTR just restarts the wait.
            if (::poll(waiting.data(), waiting.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                reason = std::strerror(errno);
                return SessionEnd::lost;
            }
            // The signal descriptor is checked first, so when both are ready, a stop confirmed by
            // wait wins over pending data.
            if (waiting[1].revents != 0 && _signals.wait(0ms)) {
                return SessionEnd::stopped;
            }
            // A hangup or error on the socket also sets revents; recv then reports it as 0 or -1.
            if (waiting[0].revents == 0) {
                continue;
            }
            ssize_t n = ::recv(_socket.get(), bytes, sizeof bytes, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Zero means the gateway closed in order; a negative result keeps its errno text as
            // the reason.
            if (n <= 0) {
                reason = n == 0 ? "the gateway closed the connection" : std::strerror(errno);
                return SessionEnd::lost;
            }
            _input.append(bytes, static_cast<std::size_t>(n));
            try {
                // Every complete line of this read is handled before polling again; a partial line
                // stays buffered. A too-long line or a malformed message ends the session as lost.
                while (auto line = _input.next_line()) {
                    if (auto end = handle(gate::decode(*line), reason, registered)) {
                        return *end;
                    }
                }
            } catch (const gate::ProtocolError& error) {
                reason = std::string("protocol error: ") + error.what();
                return SessionEnd::lost;
            }
        }
    }

  private:
    bool send_register() {
        const DataMap& data = _simulator.get_data();
        // Values follow the data map's order so they line up with tags; encode uses the default
        // protocol_version.
        gate::Register message{_group,
                               _simulator.get_sampling_time(),
                               data.tags(),
                               {},
                               _simulator.get_writable_tags()};
        // Fixed at registration: later steps report exactly this many values.
        _tag_count = data.size();
        message.values.reserve(_tag_count);
        for (const auto& entry : data) {
            message.values.push_back(entry.value);
        }
        return net::send_all(_socket.get(), gate::encode(message), net::WhenFull::wait);
    }

    std::optional<SessionEnd> handle(const gate::Message& message, std::string& reason,
                                     bool& registered) {
        // Registered and Refused are accepted at any point; step, save_state and load_state are
        // answered only after Registered. Anything else, including a step before Registered or a
        // model-to-gateway type, ends the session as lost.
        if (std::holds_alternative<gate::Registered>(message)) {
            registered = true;
            if (!_announce.empty()) {
                std::cerr << _announce << std::endl;
            }
            return std::nullopt;
        }
        if (const auto* refused = std::get_if<gate::Refused>(&message)) {
            reason = refused->message;
            return SessionEnd::refused;
        }
        std::optional<gate::Message> answer;
        if (registered) {
            if (const auto* step = std::get_if<gate::Step>(&message)) {
                answer = run_step(*step);
            } else if (std::holds_alternative<gate::SaveState>(message)) {
                answer = save_state();
            } else if (const auto* load = std::get_if<gate::LoadState>(&message)) {
                answer = load_state(load->state);
            }
        }
        if (!answer) {
            reason = std::string("protocol error: unexpected \"") + gate::type_name(message) +
                     "\" from the gateway";
            return SessionEnd::lost;
        }
        // Each request gets its one answer sent before the next line is handled.
        if (!net::send_all(_socket.get(), gate::encode(*answer), net::WhenFull::wait)) {
            reason = "the gateway closed the connection";
            return SessionEnd::lost;
        }
        return std::nullopt;
    }

    gate::Message run_step(const gate::Step& step) {
        // One line per refused write: they come from clients, seldom, never every period.
        for (const auto& refusal : _simulator.merge_writes(step.writes)) {
            std::cerr << "group " << _group << ": " << refusal << std::endl;
        }
        // A failing step is logged through the rate limiter and the Data answer is still sent, so
        // the gateway hears back every period, with values as the failed step left them.
        try {
            _simulator.step();
        } catch (const std::exception& error) {
            _errors.report(_group, error.what());
        }
        return gate::Data{_simulator.get_task_count(), registered_values()};
    }

    // Reads positions 0 to _tag_count - 1, so tags added to the map after registration are never
    // sent.
    std::vector<double> registered_values() const {
        const DataMap& data = _simulator.get_data();
        std::vector<double> values;
        values.reserve(_tag_count);
        for (std::size_t i = 0; i < _tag_count; ++i) {
            values.push_back(data.value_at(i));
        }
        return values;
    }

    gate::Message save_state() const {
        if (_states == nullptr) {
            return gate::StateFailed{"the model of group " + _group + " cannot save its state"};
        }
        // An exception from snapshot becomes a StateFailed answer instead of ending the session.
        try {
            return gate::SavedState{_simulator.get_task_count(), _states->snapshot()};
        } catch (const std::exception& error) {
            return gate::StateFailed{error.what()};
        }
    }

    // A refused state leaves the model as it was; the gateway hears why, and so does the log.
    gate::Message load_state(const nlohmann::json& state) {
        if (_states == nullptr) {
            return gate::StateFailed{"the model of group " + _group + " cannot load a state"};
        }
        try {
            _states->restore(state);
        } catch (const std::exception& error) {
            std::cerr << "group " << _group << ": refused a state: " << error.what() << std::endl;
            return gate::StateFailed{error.what()};
        }
        // The count and values are read after the restore, so they reflect the restored state.
        return gate::LoadedState{_simulator.get_task_count(), registered_values()};
    }

    net::Descriptor _socket;
    // Refers to the task's _group_tag, which outlives every Session that run creates.
    const std::string& _group;
    Simulink& _simulator;
    StatefulModel* _states;
    net::SignalWatch& _signals;
    StepErrorLog& _errors;
    // Printed when the gateway accepts the group after an outage was reported.
    std::string _announce;
    gate::LineBuffer _input;
    // Tags are never removed from a data map, so the registered ones keep their positions.
    std::size_t _tag_count = 0;
};

}  // namespace

// dynamic_cast gives null when the simulator is not a StatefulModel; save_state and load_state
// check for that and answer StateFailed.
SimulinkOPCGateTask::SimulinkOPCGateTask(int port, std::string group_tag, Simulink& Simulator,
                                         std::string host)
    : _port(port),
      _group_tag(std::move(group_tag)),
      _simulator(Simulator),
      _states(dynamic_cast<StatefulModel*>(&Simulator)),
      _host(std::move(host)) {}

int SimulinkOPCGateTask::run() {
    net::SignalWatch signals;
    StepErrorLog errors;
    const std::string where = _host + ":" + std::to_string(_port);
    bool outage_reported = false;
    for (;;) {
        // Each attempt starts from a fresh descriptor; a connect failure never reaches Session.
        net::Descriptor socket;
        try {
            socket = net::connect_tcp(_host, _port);
        } catch (const std::system_error& error) {
            // Only the first failure of an outage is printed; later retries stay silent.
            if (!outage_reported) {
                std::cerr << "group " << _group_tag << ": cannot reach the gateway at " << where
                          << " (" << error.code().message() << "); retrying every second"
                          << std::endl;
                outage_reported = true;
            }
            // The one-second wait is both the retry delay and the stop check.
            if (signals.wait(1s)) {
                return 0;
            }
            continue;
        }
        std::string reason;
        bool registered = false;
        std::string announce;
        // Announce stays empty on a connection that follows no reported outage, so the first
        // registration prints nothing.
        if (outage_reported) {
            announce = "group " + _group_tag + ": registered with the gateway at " + where;
        }
        Session session(std::move(socket), _group_tag, _simulator, _states, signals, errors,
                        announce);
        SessionEnd end = session.serve(reason, registered);
        if (end == SessionEnd::stopped) {
            return 0;
        }
        if (end == SessionEnd::refused) {
            std::cerr << "group " << _group_tag << ": the gateway refused the group: " << reason
                      << std::endl;
            return 1;
        }
        // A registration on this connection closes the earlier outage, so this loss gets its own
        // line. A connection that dropped before Registered continues the outage silently.
        if (registered && outage_reported) {
            outage_reported = false;
        }
        if (!outage_reported) {
            std::cerr << "group " << _group_tag << ": lost the gateway at " << where << " ("
                      << reason << "); retrying every second" << std::endl;
            outage_reported = true;
        }
        if (signals.wait(1s)) {
            return 0;
        }
    }
}

}  // namespace ctlkit
