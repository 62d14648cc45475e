/*
 * Implements the run control behind Objects/Simulation. Method callbacks from the OPC UA server
 * change the frozen flags or the Step counts in _groups under _mutex, republish State, and then
 * write the eventfd so that the model port's loop wakes. The model port calls attach and detach as
 * models come and go, take_step before each step and stepped on each answer. stepped and detach
 * notify _changed, on which Step calls block until their steps are answered. shut_down releases
 * any still waiting.
 */
#include "simulation.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "model_port.hpp"
#include "opcua/node_ids.hpp"

namespace opcgate {

namespace {

// While a group is still moving, ModelTime is published at most once per this interval, so at most
// about ten times a second.
constexpr auto model_time_interval = std::chrono::milliseconds(100);

const char* state_name(bool frozen) {
    return frozen ? "Frozen" : "Running";
}

// A method result that carries a status and no output arguments.
opcua::MethodOutcome outcome(opcua::StatusCode status) {
    return opcua::MethodOutcome{status, {}};
}

}  // namespace

Simulation::Simulation(opcua::Server& server, std::uint16_t ns, double speed)
    : _server(server),
      _namespace(ns),
      _wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      _speed(speed) {
    // If eventfd failed, construction throws with its errno, because the model port could never be
    // woken.
    if (!_wake) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    const opcua::NodeId root = node("Simulation");
    _server.add_folder(opcua::NodeId(opcua::id::ObjectsFolder), root, "Simulation");
    // State starts as Running, matching _frozen's initial false.
    _server.add_variable(root, node("Simulation.State"), "State", opcua::NodeId(opcua::id::String),
                         std::string(state_name(false)), false);
    _server.add_variable(root, node("Simulation.Speed"), "Speed", opcua::NodeId(opcua::id::Double),
                         speed, true);
    _server.add_variable(root, node("Simulation.ModelTime"), "ModelTime",
                         opcua::NodeId(opcua::id::Double), 0.0, false);
    // The top-level methods get no group, so they act on every group.
    add_methods(root, "Simulation", std::nullopt);
}

Simulation::~Simulation() {
    shut_down();
}

opcua::NodeId Simulation::node(const std::string& name) const {
    return opcua::NodeId(_namespace, name);
}

// Freeze, Run and Step on object, acting on group or, without one, on every group.
void Simulation::add_methods(const opcua::NodeId& object, const std::string& prefix,
                             const std::optional<std::string>& group) {
    _server.add_method(object, node(prefix + ".Freeze"), "Freeze", {}, {},
                       [this, group](const opcua::MethodCall&) { return outcome(freeze(group)); });
    _server.add_method(object, node(prefix + ".Run"), "Run", {}, {},
                       [this, group](const opcua::MethodCall&) { return outcome(run(group)); });
    _server.add_method(object, node(prefix + ".Step"), "Step",
                       {{.name = "n", .data_type = opcua::NodeId(opcua::id::UInt32)}}, {},
                       [this, group](const opcua::MethodCall& call) {
                           // n goes to step, which refuses 0 and anything above max_steps_per_call
                           // with BadOutOfRange.
                           return outcome(step(group, *call.inputs[0].get_if<std::uint32_t>()));
                       });
}

// Runs under _mutex from attach. For group "P1" it adds the folder "Simulation/P1" with
// "Simulation/P1.State" and "Simulation/P1.Freeze" and so on. The initial State already shows a
// global freeze, and the stored state id lets publish_state_locked update it later.
void Simulation::add_group_node(const std::string& name, Group& group) {
    const std::string prefix = "Simulation/" + name;
    const opcua::NodeId object = node(prefix);
    _server.add_folder(node("Simulation"), object, name);
    const opcua::NodeId state = node(prefix + ".State");
    _server.add_variable(object, state, "State", opcua::NodeId(opcua::id::String),
                         std::string(state_name(frozen_locked(group))), false);
    add_methods(object, prefix, name);
    group.state = state;
}

double Simulation::speed() const {
    std::lock_guard lock(_mutex);
    return _speed;
}

void Simulation::wake() const {
    std::uint64_t one = 1;
    // The result is ignored: a non-blocking eventfd write fails only when the counter is full, and
    // then it is already readable.
    [[maybe_unused]] auto written = ::write(_wake.get(), &one, sizeof one);
}

void Simulation::drain_wake() const {
    std::uint64_t count = 0;
    // Without EFD_SEMAPHORE one read resets the counter, so any number of wakes is consumed at
    // once; on an empty counter the read fails with EAGAIN and is ignored.
    [[maybe_unused]] auto read = ::read(_wake.get(), &count, sizeof count);
}

// For a name seen before, for example a model that reconnects, only attached and the sampling time
// change; model_time and the frozen flag carry over.
void Simulation::attach(const std::string& name, double sampling_time) {
    std::lock_guard lock(_mutex);
    auto [found, created] = _groups.try_emplace(name);
    Group& group = found->second;
    group.attached = true;
    group.sampling_time = sampling_time;
    if (!created) {
        return;
    }
    // A node of that name may already be another group's ("Simulation/P1" as a group): the
    // group is then run with the others only.
    try {
        add_group_node(name, group);
    } catch (const std::invalid_argument& error) {
        std::cerr << "opcgate: group " << name
                  << " gets no run control of its own: " << error.what() << std::endl;
    }
}

// A Step call waiting for this group ends: the model that would have answered is gone.
void Simulation::detach(const std::string& name) {
    // model_time and the frozen flag are kept for a later attach under the same name.
    std::lock_guard lock(_mutex);
    auto found = _groups.find(name);
    if (found == _groups.end()) {
        return;
    }
    found->second.attached = false;
    found->second.to_send = 0;
    found->second.in_flight = 0;
    _changed.notify_all();
}

// A global freeze holds every group whatever its own flag says.
bool Simulation::frozen_locked(const Group& group) const {
    return _frozen || group.frozen;
}

// burst is tested before frozen: Step freezes its groups, yet their requested steps still go out,
// and only then does the group become held.
Simulation::Pace Simulation::pace_locked(const Group& group) const {
    if (group.to_send > 0) {
        return Pace::burst;
    }
    return frozen_locked(group) ? Pace::held : Pace::paced;
}

Simulation::Pace Simulation::pace(const std::string& name) const {
    std::lock_guard lock(_mutex);
    auto found = _groups.find(name);
    return found == _groups.end() ? Pace::paced : pace_locked(found->second);
}

// Moves one step from to_send to in_flight. With Step n=3, three calls return burst and leave
// to_send 0 and in_flight 3; a fourth returns held, since Step froze the group.
Simulation::Pace Simulation::take_step(const std::string& name) {
    std::lock_guard lock(_mutex);
    auto found = _groups.find(name);
    if (found == _groups.end()) {
        return Pace::paced;
    }
    Group& group = found->second;
    Pace now = pace_locked(group);
    if (now == Pace::burst) {
        --group.to_send;
        ++group.in_flight;
    }
    return now;
}

void Simulation::stepped(const std::string& name) {
    std::lock_guard lock(_mutex);
    auto found = _groups.find(name);
    if (found == _groups.end()) {
        return;
    }
    Group& group = found->second;
    group.model_time += group.sampling_time;
    // The in_flight test keeps answers to paced steps from counting down. The waiters are notified
    // only when the last answer of a burst lands.
    if (group.in_flight > 0 && --group.in_flight == 0 && group.to_send == 0) {
        _changed.notify_all();
    }
    // At full speed a model answers tens of thousands of times a second: ModelTime follows a
    // few times a second, and exactly whenever the group comes to rest.
    const auto now = std::chrono::steady_clock::now();
    const bool resting = group.to_send == 0 && group.in_flight == 0 && frozen_locked(group);
    if (!resting && now - _model_time_published < model_time_interval) {
        return;
    }
    _model_time_published = now;
    // ModelTime is the largest model time of any group, attached or not, and 0 with no groups.
    double latest = 0.0;
    for (const auto& [_, other] : _groups) {
        latest = std::max(latest, other.model_time);
    }
    _server.set_values(
        {{node("Simulation.ModelTime"), latest, opcua::status::Good, opcua::DateTime::now()}});
}

// Also run by the destructor, so no Step call stays blocked on a destroyed object.
void Simulation::shut_down() {
    std::lock_guard lock(_mutex);
    _shut_down = true;
    _changed.notify_all();
}

void Simulation::publish_state_locked() {
    const auto stamp = opcua::DateTime::now();
    // One stamp for the whole batch: the global State, then the State of each group that has its
    // own node.
    std::vector<opcua::ValueUpdate> batch{
        {node("Simulation.State"), std::string(state_name(_frozen)), opcua::status::Good, stamp}};
    for (const auto& [_, group] : _groups) {
        if (!group.state) {
            continue;
        }
        batch.push_back({*group.state, std::string(state_name(frozen_locked(group))),
                         opcua::status::Good, stamp});
    }
    _server.set_values(batch);
}

// The group of that name while a model serves it; null for a group unknown or without a model.
Simulation::Group* Simulation::served_locked(const std::string& name) {
    auto found = _groups.find(name);
    return found != _groups.end() && found->second.attached ? &found->second : nullptr;
}

opcua::StatusCode Simulation::freeze(const std::optional<std::string>& name) {
    return set_frozen(name, true);
}

opcua::StatusCode Simulation::run(const std::optional<std::string>& name) {
    return set_frozen(name, false);
}

// Every group or one; running every group also lets go of one frozen on its own.
opcua::StatusCode Simulation::set_frozen(const std::optional<std::string>& name, bool frozen) {
    {
        std::lock_guard lock(_mutex);
        if (!name) {
            _frozen = frozen;
            for (auto& [_, group] : _groups) {
                group.frozen = group.frozen && frozen;
            }
        } else {
            Group* group = served_locked(*name);
            if (group == nullptr) {
                return opcua::status::BadNodeIdUnknown;
            }
            group->frozen = frozen;
        }
        publish_state_locked();
    }
    // The wake happens after the lock is released, so the model port looks again at held groups.
    wake();
    return opcua::status::Good;
}

// Freezes the groups concerned, sends n steps to each as fast as they answer, and returns once
// every one of them has answered its last (or its model has left).
opcua::StatusCode Simulation::step(const std::optional<std::string>& name, std::uint32_t n) {
    // Blocks the calling server thread until done.
    if (n == 0 || n > max_steps_per_call) {
        return opcua::status::BadOutOfRange;
    }
    std::unique_lock lock(_mutex);
    std::vector<Group*> stepping;
    if (!name) {
        // A global Step sets the global freeze, and only attached groups receive the steps.
        _frozen = true;
        for (auto& [_, group] : _groups) {
            if (group.attached) {
                stepping.push_back(&group);
            }
        }
    } else {
        Group* group = served_locked(*name);
        if (group == nullptr) {
            return opcua::status::BadNodeIdUnknown;
        }
        group->frozen = true;
        stepping.push_back(group);
    }
    for (Group* group : stepping) {
        // Counts add up, so two overlapping Step calls on one group both wait until all of their
        // steps are answered.
        group->to_send += n;
    }
    publish_state_locked();
    wake();
    // std::map keeps element addresses on insert and nothing here erases a group, so the pointers
    // in stepping stay valid while the wait releases the lock.
    _changed.wait(lock, [&] {
        if (_shut_down) {
            return true;
        }
        for (const Group* group : stepping) {
            if (group->to_send > 0 || group->in_flight > 0) {
                return false;
            }
        }
        return true;
    });
    return _shut_down ? opcua::status::BadShutdown : opcua::status::Good;
}

opcua::StatusCode Simulation::set_speed(double speed) {
    // Accepts 0 (as fast as answered) or any finite speed from 1/86400 upward.
    if (!std::isfinite(speed) || speed < 0 || (speed > 0 && speed < min_positive_speed)) {
        return opcua::status::BadOutOfRange;
    }
    {
        std::lock_guard lock(_mutex);
        // Every group already served must still get a step at least once a day.
        for (const auto& [_, group] : _groups) {
            // With sampling time 1 s, the speed 1/86400 gives exactly 86400 s and passes. With
            // sampling time 10 s it gives 864000 s and is refused. Detached groups are not
            // checked.
            if (group.attached && speed > 0 &&
                group.sampling_time / speed > max_step_period_seconds) {
                return opcua::status::BadOutOfRange;
            }
        }
        _speed = speed;
    }
    wake();
    return opcua::status::Good;
}

opcua::StatusCode Simulation::accept_write(const opcua::NodeId& written, double value) {
    // Only the Speed node is accepted; any other Double node is refused.
    return written == node("Simulation.Speed") ? set_speed(value) : opcua::status::BadNodeIdUnknown;
}

}  // namespace opcgate
