#include "legitimate_sessions.hpp"

#include <cmath>

#include "opcua/client.hpp"

namespace soak {

namespace {

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// What each session writes in turn: inputs only, finite values near their start values.
struct WriteTarget {
    opcua::NodeId node;
    double base;
};
const std::vector<WriteTarget>& write_targets() {
    static const std::vector<WriteTarget> targets{{tag(siso_group, "SP1"), 30.0},
                                                  {tag(fractionator_group, "MV1"), 15.0}};
    return targets;
}

}  // namespace

struct LegitimateSessions::Session {
    int index = 0;
    std::atomic<int64_t> last_notification_ns{0};
    std::atomic<bool> subscribed{false};
};

LegitimateSessions::LegitimateSessions(Gateway gateway, SessionPlan plan)
    : gateway_(std::move(gateway)), plan_(plan) {
    for (int i = 0; i < plan_.sessions; ++i) {
        sessions_.push_back(std::make_unique<Session>());
        sessions_.back()->index = i;
    }
    for (auto& session : sessions_) {
        threads_.emplace_back([this, &session] { run_session(*session); });
    }
}

LegitimateSessions::~LegitimateSessions() {
    stop();
}

void LegitimateSessions::stop() {
    stopping_ = true;
    for (auto& thread : threads_) {
        if (thread.joinable())
            thread.join();
    }
}

bool LegitimateSessions::wait_until_subscribed(std::chrono::seconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (failed_sessions_.load() > 0)
            return false;
        bool all = true;
        for (const auto& session : sessions_) {
            all = all && session->subscribed.load() && session->last_notification_ns.load() != 0;
        }
        if (all)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    fail("not every session had its first notification within " + std::to_string(timeout.count()) +
         " s");
    return false;
}

void LegitimateSessions::start_measuring() {
    window_max_gap_ns_ = 0;
    max_gap_ns_ = 0;
    late_gaps_ = 0;
    measuring_ = true;
}

std::chrono::nanoseconds LegitimateSessions::take_window_max_gap() {
    return std::chrono::nanoseconds(window_max_gap_ns_.exchange(0));
}

std::string LegitimateSessions::first_failure() const {
    std::lock_guard lock(failure_mutex_);
    return first_failure_;
}

void LegitimateSessions::fail(const std::string& what) {
    std::lock_guard lock(failure_mutex_);
    if (first_failure_.empty())
        first_failure_ = what;
}

void LegitimateSessions::on_change(Session& session, const opcua::DataChange& change) {
    notifications_.fetch_add(1, std::memory_order_relaxed);
    int64_t now = now_ns();
    int64_t last = session.last_notification_ns.exchange(now);
    if (measuring_.load(std::memory_order_relaxed) && last != 0) {
        int64_t gap = now - last;
        raise_to(window_max_gap_ns_, gap);
        raise_to(max_gap_ns_, gap);
        if (gap > static_cast<int64_t>(2e6 * plan_.publishing_interval_ms))
            late_gaps_.fetch_add(1, std::memory_order_relaxed);
    }
    const double* value = change.value.value.get_if<double>();
    if (!change.value.status.is_good() || value == nullptr || !std::isfinite(*value)) {
        bad_values_.fetch_add(1, std::memory_order_relaxed);
        fail("session " + std::to_string(session.index) +
             " got a bad value: " + opcua::status_name(change.value.status));
        return;
    }
    if (change.node_id == tag(siso_group, "RunCount"))
        raise_to(siso_run_count_, static_cast<int64_t>(*value));
    else if (change.node_id == tag(fractionator_group, "RunCount"))
        raise_to(fractionator_run_count_, static_cast<int64_t>(*value));
}

void LegitimateSessions::run_session(Session& session) {
    opcua::ClientSettings settings;
    settings.session_name = "soak session " + std::to_string(session.index);
    opcua::Client client(settings);
    client.set_state_callback([this](opcua::ConnectionState state) {
        if (state == opcua::ConnectionState::Reconnecting)
            connection_losses_.fetch_add(1);
    });
    try {
        client.connect(gateway_.endpoint);
        opcua::SubscriptionSettings subscription;
        subscription.publishing_interval_ms = plan_.publishing_interval_ms;
        auto handle = client.create_subscription(
            subscription,
            [this, &session](const opcua::DataChange& change) { on_change(session, change); });
        std::vector<opcua::MonitoredItemSettings> items;
        for (const auto& group : {siso_group, fractionator_group}) {
            for (const char* name : {"CV1", "RunCount"}) {
                items.push_back({.node_id = tag(group, name), .sampling_interval_ms = 0});
            }
        }
        for (const auto& result : client.create_monitored_items(handle, items)) {
            if (!result.status.is_good()) {
                throw opcua::StatusError(result.status, "monitored item refused");
            }
        }
        session.subscribed = true;
    } catch (const std::exception& error) {
        failed_sessions_.fetch_add(1);
        fail("session " + std::to_string(session.index) + " could not subscribe: " + error.what());
        return;
    }
    const std::vector<opcua::NodeId> read_nodes{tag(siso_group, "CV1"),
                                                tag(fractionator_group, "CV1")};
    for (int64_t call = 0; !stopping_.load(); ++call) {
        try {
            for (const auto& value : client.read_values(read_nodes)) {
                if (!value.status.is_good())
                    throw opcua::StatusError(value.status, "read refused");
            }
            reads_.fetch_add(1, std::memory_order_relaxed);
            const auto& target =
                write_targets()[static_cast<size_t>(call) % write_targets().size()];
            client.write_value(
                target.node, target.base + 0.1 * static_cast<double>((call + session.index) % 10));
            writes_.fetch_add(1, std::memory_order_relaxed);
        } catch (const std::exception& error) {
            call_failures_.fetch_add(1);
            fail("session " + std::to_string(session.index) + ": " + error.what());
        }
        auto next = Clock::now() + plan_.call_interval;
        while (!stopping_.load() && Clock::now() < next)
            std::this_thread::sleep_for(20ms);
    }
    client.disconnect();
}

ProbeResult probe_new_session(const Gateway& gateway) {
    opcua::ClientSettings settings;
    settings.session_name = "soak probe";
    settings.auto_reconnect = false;
    settings.connect_timeout = 5s;
    opcua::Client client(settings);
    try {
        client.connect(gateway.endpoint);
        client.read_value(tag(siso_group, "RunCount"));
        client.disconnect();
        return {true, {}};
    } catch (const std::exception& error) {
        return {false, error.what()};
    }
}

}  // namespace soak
