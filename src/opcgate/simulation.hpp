#pragma once
// The run control a client drives over OPC UA: Objects/Simulation with State, Speed and ModelTime
// and the methods Freeze, Run and Step, for every group at once and, below it, for each group
// alone. The OPC UA server's threads change it; the model port's thread asks it, before every
// step, whether the step may go, and tells it when the model has answered.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "net/descriptor.hpp"
#include "opcua/server.hpp"

namespace opcgate {

class Simulation {
  public:
    // The most steps one Step call may ask for.
    static constexpr std::uint32_t max_steps_per_call = 10'000'000;

    // Adds Objects/Simulation to server in namespace ns. speed as --speed.
    Simulation(opcua::Server& server, std::uint16_t ns, double speed);
    ~Simulation();
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    // What the model port does with a group whose step is due.
    enum class Pace {
        paced,  // step on the group's own schedule
        burst,  // a Step call is running: step at once, one after another
        held,   // frozen: send nothing
    };

    // Model port side.
    double speed() const;
    // Readable when a client changed something the model port must act on at once.
    int wake_fd() const { return _wake.get(); }
    void drain_wake() const;
    void attach(const std::string& group, double sampling_time);
    void detach(const std::string& group);
    // How the group's next step goes; a burst step is counted against its Step call as sent.
    Pace take_step(const std::string& group);
    Pace pace(const std::string& group) const;
    // The model answered a step: its model time goes on by one sampling time.
    void stepped(const std::string& group);
    // Ends every Step call waiting (the gateway stops).
    void shut_down();

    // Client side, also used directly by tests. Good or the status that refuses the request.
    opcua::StatusCode freeze(const std::optional<std::string>& group);
    opcua::StatusCode run(const std::optional<std::string>& group);
    opcua::StatusCode step(const std::optional<std::string>& group, std::uint32_t n);
    opcua::StatusCode set_speed(double speed);
    // A client write of a Double node that is no tag: Speed, or BadNodeIdUnknown.
    opcua::StatusCode accept_write(const opcua::NodeId& node, double value);

  private:
    struct Group {
        bool attached = false;
        bool frozen = false;
        double sampling_time = 1.0;
        double model_time = 0.0;
        // Steps of a running Step call not yet sent, and those sent but not answered.
        std::uint64_t to_send = 0;
        std::uint64_t in_flight = 0;
        // Empty when the group has no run control object of its own.
        std::optional<opcua::NodeId> state;
    };

    void add_group_node(const std::string& name, Group& group);
    void add_methods(const opcua::NodeId& object, const std::string& prefix,
                     const std::optional<std::string>& group);
    opcua::StatusCode set_frozen(const std::optional<std::string>& group, bool frozen);
    Group* served_locked(const std::string& name);
    Pace pace_locked(const Group& group) const;
    bool frozen_locked(const Group& group) const;
    void publish_state_locked();
    void wake() const;
    opcua::NodeId node(const std::string& name) const;

    opcua::Server& _server;
    std::uint16_t _namespace;
    net::Descriptor _wake;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    double _speed;
    bool _frozen = false;
    bool _shut_down = false;
    std::map<std::string, Group> _groups;
    std::chrono::steady_clock::time_point _model_time_published{};
};

}  // namespace opcgate
