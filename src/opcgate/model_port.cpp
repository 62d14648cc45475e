#include "model_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <variant>

#include "net/address.hpp"
#include "net/listen.hpp"
#include "net/send.hpp"

namespace opcgate {
namespace gate = ctlkit::gate;
using namespace std::chrono_literals;

namespace {

// A model that leaves a step unanswered this long is taken for hung, so that a restarted model can
// take its group back.
constexpr auto answer_timeout = 10s;
// Behind schedule by more than this (a suspended machine, a stopped model), the pace starts anew
// from now instead of firing the missed steps in a burst.
constexpr auto resynchronise_after = 1s;
// While accept() fails for want of descriptors, the listener is tried again this often instead of
// being polled in a busy loop.
constexpr auto accept_back_off = 200ms;

std::string peer_of(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return "unknown peer";
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string format_seconds(double seconds) {
    std::ostringstream text;
    text << seconds;
    return text.str();
}

}  // namespace

struct ModelPort::Connection {
    net::Descriptor fd;
    std::string peer;
    gate::LineBuffer input;
    std::string output;
    // The version of the model's registration, which every answer speaks.
    int version = gate::protocol_version;
    // Empty until the model's registration is accepted.
    std::string group;
    std::size_t tag_count = 0;
    double sampling_time = 1.0;
    Clock::time_point next_deadline{};
    bool step_outstanding = false;
    Clock::time_point step_sent{};
    Clock::time_point accepted{};
    bool close_when_flushed = false;
    bool closed = false;
};

ModelPort::ModelPort(GroupTable& groups, const std::string& address, int port, double speed,
                     ModelPortLimits limits, std::function<Clock::time_point()> now)
    : _groups(groups),
      _speed(speed),
      _limits(limits),
      _now(std::move(now)),
      _listener(net::listen_tcp(address, port)) {}

ModelPort::~ModelPort() = default;

int ModelPort::port() const {
    return net::local_port(_listener.get());
}

void ModelPort::control_with(Simulation& simulation) {
    _simulation = &simulation;
}

// The wall-clock time between two steps at the speed of the moment; zero at full speed.
ModelPort::Clock::duration ModelPort::period_of(const Connection& connection) const {
    double speed = _simulation != nullptr ? _simulation->speed() : _speed;
    if (speed <= 0) {
        return Clock::duration::zero();
    }
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(connection.sampling_time / speed));
}

void ModelPort::run(net::SignalWatch& signals) {
    while (serve_once(signals, Clock::duration::max())) {
    }
}

bool ModelPort::serve_once(net::SignalWatch& signals, Clock::duration longest_wait) {
    // A negative descriptor is left out of the poll: the listener rests while accept fails.
    int listener = _accept_failing && _now() < _accept_resumes ? -1 : _listener.get();
    int wake = _simulation != nullptr ? _simulation->wake_fd() : -1;
    std::vector<pollfd> waiting{pollfd{listener, POLLIN, 0}, pollfd{signals.fd(), POLLIN, 0},
                                pollfd{wake, POLLIN, 0}};
    for (const auto& connection : _connections) {
        short events = POLLIN;
        if (!connection->output.empty()) {
            events |= POLLOUT;
        }
        waiting.push_back(pollfd{connection->fd.get(), events, 0});
    }
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::min(time_to_next_event(), longest_wait));
    timespec timeout{static_cast<time_t>(wait.count() / 1000000000),
                     static_cast<long>(wait.count() % 1000000000)};
    if (::ppoll(waiting.data(), waiting.size(), &timeout, nullptr) < 0 && errno != EINTR) {
        throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (waiting[1].revents != 0 && signals.wait(0ms)) {
        return false;
    }
    if (waiting[2].revents != 0) {
        _simulation->drain_wake();
    }
    // Connections accepted below are appended after those polled, so indices still match.
    constexpr std::size_t first_connection = 3;
    std::size_t polled = waiting.size() - first_connection;
    for (std::size_t i = 0; i < polled; ++i) {
        Connection& connection = *_connections[i];
        short revents = waiting[i + first_connection].revents;
        if (!connection.closed && (revents & POLLOUT) != 0) {
            flush(connection);
        }
        if (!connection.closed && (revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            read_from(connection);
        }
    }
    if (waiting[0].revents != 0 || (_accept_failing && _now() >= _accept_resumes)) {
        accept_all();
    }
    serve_deadlines();
    remove_closed();
    return true;
}

void ModelPort::accept_all() {
    while (accept_one()) {
    }
}

// False when no connection is waiting or accept fails; a failure other than a connection that
// went away before it was taken (out of descriptors above all) is reported once and retried
// after a pause, so the loop neither spins nor gives up on the port.
bool ModelPort::accept_one() {
    net::Descriptor fd = net::accept(_listener.get(), net::Mode::nonblocking);
    if (!fd) {
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            _accept_failing = false;
            return false;
        }
        if (error == EINTR || error == ECONNABORTED) {
            return true;
        }
        if (!_accept_failing) {
            std::cerr << "opcgate: cannot accept model connections: " << std::strerror(error)
                      << "; retrying every " << accept_back_off.count() << " ms" << std::endl;
        }
        _accept_failing = true;
        _accept_resumes = _now() + accept_back_off;
        return false;
    }
    if (_accept_failing) {
        std::cerr << "opcgate: accepting model connections again" << std::endl;
        _accept_failing = false;
    }
    admit(std::move(fd));
    return true;
}

void ModelPort::admit(net::Descriptor fd) {
    std::string peer = peer_of(fd.get());
    if (unregistered_count() >= _limits.max_unregistered) {
        std::cerr << "opcgate: closed the connection from " << peer
                  << " at once: " << _limits.max_unregistered
                  << " connections are waiting to register" << std::endl;
        return;
    }
    auto connection = std::make_unique<Connection>();
    connection->peer = std::move(peer);
    connection->fd = std::move(fd);
    connection->accepted = _now();
    _connections.push_back(std::move(connection));
}

std::size_t ModelPort::unregistered_count() const {
    return static_cast<std::size_t>(std::count_if(
        _connections.begin(), _connections.end(),
        [](const auto& connection) { return !connection->closed && connection->group.empty(); }));
}

void ModelPort::read_from(Connection& connection) {
    char bytes[65536];
    ssize_t n = ::recv(connection.fd.get(), bytes, sizeof bytes, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    if (n <= 0) {
        close(connection, n == 0 ? "connection closed by the model" : std::strerror(errno));
        return;
    }
    try {
        connection.input.append(bytes, static_cast<std::size_t>(n));
        while (!connection.closed && !connection.close_when_flushed) {
            auto line = connection.input.next_line();
            if (!line) {
                break;
            }
            handle(connection, gate::decode(*line));
        }
    } catch (const gate::ProtocolError& error) {
        close(connection, std::string("protocol error: ") + error.what());
    }
}

void ModelPort::handle(Connection& connection, const gate::Message& message) {
    if (const auto* registration = std::get_if<gate::Register>(&message);
        registration != nullptr && connection.group.empty()) {
        handle_register(connection, *registration);
        return;
    }
    if (const auto* data = std::get_if<gate::Data>(&message);
        data != nullptr && connection.step_outstanding) {
        handle_data(connection, *data);
        return;
    }
    throw gate::ProtocolError(std::string("unexpected \"") + gate::type_name(message) +
                              "\" message");
}

void ModelPort::handle_register(Connection& connection, const gate::Register& message) {
    connection.version = gate::version_of(message);
    const double speed = _simulation != nullptr ? _simulation->speed() : _speed;
    if (speed > 0 && message.sampling_time / speed > max_step_period_seconds) {
        refuse(connection, message.group,
               "group " + message.group + ": sampling time " +
                   format_seconds(message.sampling_time) + " s at speed " + format_seconds(speed) +
                   " is a step every " + format_seconds(message.sampling_time / speed) +
                   " s; the gateway paces steps at most " +
                   format_seconds(max_step_period_seconds) + " s apart");
        return;
    }
    auto owner = _owners.find(message.group);
    if (owner != _owners.end()) {
        if (owner_alive(*owner->second)) {
            refuse(connection, message.group,
                   "group " + message.group +
                       " is already served by a running model (connected from " +
                       owner->second->peer + ")");
            return;
        }
        close(*owner->second, "connection lost");
    }
    try {
        // A model of version 1 declares nothing: every tag stays writable, as it always was.
        _groups.attach(message.group, message.tags, message.values,
                       message.writable.value_or(message.tags), message.sampling_time);
    } catch (const std::invalid_argument& error) {
        // A name that collides with another group's node ("T1.MV1" as a group beside T1).
        refuse(connection, message.group,
               "group " + message.group + " cannot be hosted: " + error.what());
        return;
    }
    connection.group = message.group;
    connection.tag_count = message.tags.size();
    _owners[message.group] = &connection;
    connection.sampling_time = message.sampling_time;
    if (_simulation != nullptr) {
        _simulation->attach(message.group, message.sampling_time);
    }
    std::cerr << "opcgate: model connected: group " << message.group << " (" << message.tags.size()
              << " tags, " << (message.writable ? std::to_string(message.writable->size()) : "all")
              << " writable, protocol version " << connection.version << ", sampling time "
              << format_seconds(message.sampling_time) << " s) from " << connection.peer
              << std::endl;
    queue(connection, gate::Registered{message.group});
    connection.next_deadline = _now() + period_of(connection);
}

void ModelPort::refuse(Connection& connection, const std::string& group,
                       const std::string& reason) {
    std::cerr << "opcgate: refused the model for group " << group << " from " << connection.peer
              << ": " << reason << std::endl;
    queue(connection, gate::Refused{reason});
    connection.close_when_flushed = true;
    if (connection.output.empty()) {
        connection.closed = true;
    }
}

void ModelPort::handle_data(Connection& connection, const gate::Data& message) {
    if (message.values.size() != connection.tag_count) {
        throw gate::ProtocolError("\"data\" holds " + std::to_string(message.values.size()) +
                                  " values for " + std::to_string(connection.tag_count) + " tags");
    }
    connection.step_outstanding = false;
    _groups.publish(connection.group, message.values);
    if (_simulation != nullptr) {
        _simulation->stepped(connection.group);
    }
    auto now = _now();
    connection.next_deadline += period_of(connection);
    if (connection.next_deadline + resynchronise_after < now) {
        connection.next_deadline = now;
    }
    step_when_due(connection, now);
}

// A frozen group keeps its deadline at the present, so that it steps at once when it runs again
// and then on a grid from there; a Step call's steps go one after another.
void ModelPort::step_when_due(Connection& connection, Clock::time_point now) {
    auto pace = Simulation::Pace::paced;
    if (_simulation != nullptr) {
        pace = _simulation->take_step(connection.group);
    }
    if (pace == Simulation::Pace::held) {
        connection.next_deadline = std::max(connection.next_deadline, now);
        return;
    }
    if (pace == Simulation::Pace::burst || connection.next_deadline <= now) {
        send_step(connection);
    }
}

void ModelPort::send_step(Connection& connection) {
    connection.step_outstanding = true;
    connection.step_sent = _now();
    queue(connection, gate::Step{_groups.take_writes(connection.group)});
}

void ModelPort::queue(Connection& connection, const gate::Message& message) {
    connection.output += gate::encode(message, connection.version);
    flush(connection);
}

void ModelPort::flush(Connection& connection) {
    while (!connection.output.empty()) {
        ssize_t n =
            net::send_some(connection.fd.get(), std::as_bytes(std::span(connection.output)));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n < 0) {
            close(connection, std::strerror(errno));
            return;
        }
        connection.output.erase(0, static_cast<std::size_t>(n));
    }
    if (connection.close_when_flushed) {
        connection.closed = true;
    }
}

void ModelPort::close(Connection& connection, const std::string& reason) {
    if (connection.closed) {
        return;
    }
    connection.closed = true;
    auto owner = _owners.find(connection.group);
    if (owner != _owners.end() && owner->second == &connection) {
        _owners.erase(owner);
        _groups.detach(connection.group);
        if (_simulation != nullptr) {
            _simulation->detach(connection.group);
        }
        std::cerr << "opcgate: model left: group " << connection.group << " (" << reason << ")"
                  << std::endl;
    } else if (!connection.close_when_flushed) {
        std::cerr << "opcgate: closed the connection from " << connection.peer << " (" << reason
                  << ")" << std::endl;
    }
    // After the line is out, so that whoever sees the connection end finds the reason logged.
    connection.fd.reset();
}

// The owner of a group may have crashed a moment ago with its end of the connection not yet read;
// a peer that has shut its side is gone even when unread bytes remain.
bool ModelPort::owner_alive(const Connection& owner) const {
    if (owner.closed) {
        return false;
    }
    pollfd probe{owner.fd.get(), POLLRDHUP, 0};
    return ::poll(&probe, 1, 0) == 0;
}

void ModelPort::serve_deadlines() {
    auto now = _now();
    for (const auto& connection : _connections) {
        if (connection->closed) {
            continue;
        }
        if (connection->group.empty()) {
            // A refused model that does not read its refusal goes the same way.
            if (now - connection->accepted > _limits.register_timeout) {
                close(*connection, "no \"register\" within " +
                                       std::to_string(_limits.register_timeout.count()) + " ms");
            }
            continue;
        }
        if (connection->step_outstanding) {
            if (now - connection->step_sent > answer_timeout) {
                close(*connection, "no answer to a step for 10 s");
            }
        } else {
            step_when_due(*connection, now);
        }
    }
}

ModelPort::Clock::duration ModelPort::time_to_next_event() const {
    auto now = _now();
    auto earliest = now + 1s;
    if (_accept_failing) {
        earliest = std::min(earliest, _accept_resumes);
    }
    for (const auto& connection : _connections) {
        if (connection->group.empty()) {
            earliest = std::min(earliest, connection->accepted + _limits.register_timeout);
            continue;
        }
        if (!connection->step_outstanding && _simulation != nullptr &&
            _simulation->pace(connection->group) == Simulation::Pace::held) {
            continue;
        }
        auto due = connection->step_outstanding ? connection->step_sent + answer_timeout
                                                : connection->next_deadline;
        earliest = std::min(earliest, due);
    }
    return std::max(earliest - now, Clock::duration::zero());
}

void ModelPort::remove_closed() {
    std::erase_if(_connections, [](const auto& connection) { return connection->closed; });
}

}  // namespace opcgate
