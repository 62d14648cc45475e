#pragma once
// The port the model programs connect to: accepts their registrations, paces their steps and hands
// what they publish to the group table. One thread runs it; the connections are non-blocking.
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ctlkit/gate_protocol.hpp"
#include "ctlkit/gate_socket.hpp"
#include "group_table.hpp"

namespace opcgate {

class ModelPort {
  public:
    // speed: model seconds per wall-clock second; 0 steps each model as fast as it answers.
    ModelPort(GroupTable& groups, const std::string& address, int port, double speed);
    ~ModelPort();
    ModelPort(const ModelPort&) = delete;
    ModelPort& operator=(const ModelPort&) = delete;

    int port() const;
    // Serves until SIGINT or SIGTERM arrives on signals.
    void run(ctlkit::gate::SignalWatch& signals);

  private:
    using Clock = std::chrono::steady_clock;
    struct Connection;

    void accept_all();
    void read_from(Connection& connection);
    void handle(Connection& connection, const ctlkit::gate::Message& message);
    void handle_register(Connection& connection, const ctlkit::gate::Register& message);
    void refuse(Connection& connection, const std::string& group, const std::string& reason);
    void handle_data(Connection& connection, const ctlkit::gate::Data& message);
    void send_step(Connection& connection);
    void queue(Connection& connection, const ctlkit::gate::Message& message);
    void flush(Connection& connection);
    void close(Connection& connection, const std::string& reason);
    bool owner_alive(const Connection& owner) const;
    void serve_deadlines();
    Clock::duration time_to_next_event() const;
    void remove_closed();

    GroupTable& _groups;
    double _speed;
    ctlkit::gate::Fd _listener;
    std::vector<std::unique_ptr<Connection>> _connections;
    std::unordered_map<std::string, Connection*> _owners;
};

}  // namespace opcgate
