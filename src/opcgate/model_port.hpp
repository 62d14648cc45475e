#pragma once
// The port the model programs connect to: accepts their registrations, paces their steps and hands
// what they publish to the group table. One thread runs it; the connections are non-blocking.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ctlkit/gate_protocol.hpp"
#include "group_table.hpp"
#include "net/descriptor.hpp"
#include "net/signal_watch.hpp"
#include "simulation.hpp"

namespace opcgate {

// What a connection that has not registered yet may cost: a port that anyone on the machine can
// reach must not run out of descriptors because of connections that never say who they are.
struct ModelPortLimits {
    // Connections waiting for their `register` at once; a new one beyond is closed at once.
    std::size_t max_unregistered = 64;
    // A connection that sends no `register` within this time is closed.
    std::chrono::milliseconds register_timeout{5000};
};

// The longest wall-clock time between two steps the gateway paces: a model's sampling time
// divided by the speed. It keeps the deadlines' nanosecond arithmetic far from overflowing.
inline constexpr double max_step_period_seconds = 86400.0;
// The smallest positive speed: a model with a sampling time of one second is still served.
inline constexpr double min_positive_speed = 1.0 / max_step_period_seconds;

class ModelPort {
  public:
    using Clock = std::chrono::steady_clock;

    // speed: model seconds per wall-clock second; 0 steps each model as fast as it answers. now
    // gives the time that paces the steps and times the connections out.
    ModelPort(GroupTable& groups, const std::string& address, int port, double speed,
              ModelPortLimits limits = {}, std::function<Clock::time_point()> now = Clock::now);
    ~ModelPort();
    ModelPort(const ModelPort&) = delete;
    ModelPort& operator=(const ModelPort&) = delete;

    int port() const;
    // From now on the steps follow simulation's run control and speed.
    void control_with(Simulation& simulation);
    // Serves until SIGINT or SIGTERM arrives on signals.
    void run(net::SignalWatch& signals);
    // One round of run(): waits at most longest_wait (and never past the next step or time-out
    // that is due) for the listener and the connections, then serves what is ready and every
    // deadline that has come. False when a signal arrived.
    bool serve_once(net::SignalWatch& signals, Clock::duration longest_wait);

  private:
    struct Connection;

    void accept_all();
    bool accept_one();
    void admit(net::Descriptor fd);
    std::size_t unregistered_count() const;
    void read_from(Connection& connection);
    void handle(Connection& connection, const ctlkit::gate::Message& message);
    void handle_register(Connection& connection, const ctlkit::gate::Register& message);
    void refuse(Connection& connection, const std::string& group, const std::string& reason);
    void handle_data(Connection& connection, const ctlkit::gate::Data& message);
    void send_step(Connection& connection);
    void step_when_due(Connection& connection, Clock::time_point now);
    Clock::duration period_of(const Connection& connection) const;
    void queue(Connection& connection, const ctlkit::gate::Message& message);
    void flush(Connection& connection);
    void close(Connection& connection, const std::string& reason);
    bool owner_alive(const Connection& owner) const;
    void serve_deadlines();
    Clock::duration time_to_next_event() const;
    void remove_closed();

    GroupTable& _groups;
    double _speed;
    ModelPortLimits _limits;
    std::function<Clock::time_point()> _now;
    // While accept() fails (out of descriptors), the listener rests until then.
    Clock::time_point _accept_resumes{};
    bool _accept_failing = false;
    net::Descriptor _listener;
    std::vector<std::unique_ptr<Connection>> _connections;
    std::unordered_map<std::string, Connection*> _owners;
    Simulation* _simulation = nullptr;
};

}  // namespace opcgate
