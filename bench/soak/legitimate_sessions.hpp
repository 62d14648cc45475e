#pragma once
// The well-behaved clients: each a session of our own client on its own thread that subscribes
// to both groups (sampling 0) and reads and writes inputs (finite values) a few times a second.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opcua/client.hpp"
#include "soak.hpp"

namespace soak {

struct SessionPlan {
    int sessions = 50;
    double publishing_interval_ms = 500;
    std::chrono::milliseconds call_interval{250};
};

class LegitimateSessions {
  public:
    LegitimateSessions(Gateway gateway, SessionPlan plan);
    ~LegitimateSessions();  // stops and disconnects every session
    LegitimateSessions(const LegitimateSessions&) = delete;
    LegitimateSessions& operator=(const LegitimateSessions&) = delete;

    // Blocks until every session has its first notification; false when one could not connect
    // or subscribe, with the reason in first_failure().
    bool wait_until_subscribed(std::chrono::seconds timeout);
    // Forgets the gaps seen so far (those of the start, while the others were connecting).
    void start_measuring();
    void stop();

    // The largest gap between two notifications of one session since the previous call.
    std::chrono::nanoseconds take_window_max_gap();
    std::chrono::nanoseconds max_gap() const {
        return std::chrono::nanoseconds(max_gap_ns_.load());
    }
    // The latest RunCount seen of each group.
    int64_t siso_run_count() const { return siso_run_count_.load(); }
    int64_t fractionator_run_count() const { return fractionator_run_count_.load(); }

    int64_t notifications() const { return notifications_.load(); }
    int64_t late_gaps() const { return late_gaps_.load(); }
    int64_t reads() const { return reads_.load(); }
    int64_t writes() const { return writes_.load(); }
    int64_t call_failures() const { return call_failures_.load(); }
    int64_t bad_values() const { return bad_values_.load(); }
    int64_t connection_losses() const { return connection_losses_.load(); }
    std::string first_failure() const;

  private:
    struct Session;
    void run_session(Session& session);
    void on_change(Session& session, const opcua::DataChange& change);
    void fail(const std::string& what);

    Gateway gateway_;
    SessionPlan plan_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> measuring_{false};
    std::vector<std::unique_ptr<Session>> sessions_;
    std::vector<std::thread> threads_;

    std::atomic<int64_t> window_max_gap_ns_{0};
    std::atomic<int64_t> max_gap_ns_{0};
    std::atomic<int64_t> siso_run_count_{0};
    std::atomic<int64_t> fractionator_run_count_{0};
    std::atomic<int64_t> notifications_{0};
    std::atomic<int64_t> late_gaps_{0};
    std::atomic<int64_t> reads_{0};
    std::atomic<int64_t> writes_{0};
    std::atomic<int64_t> call_failures_{0};
    std::atomic<int64_t> bad_values_{0};
    std::atomic<int64_t> connection_losses_{0};
    std::atomic<int> failed_sessions_{0};
    mutable std::mutex failure_mutex_;
    std::string first_failure_;
};

}  // namespace soak
