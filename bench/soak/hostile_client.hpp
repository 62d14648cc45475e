#pragma once
// The hostile and careless client: one thread loops over the quick attacks, two more keep up the
// slow ones (a Hello sent one byte a second, a subscriber that never reads its socket). Every
// attack cleans up after itself and notes what the gateway did, so a summary can say how often
// each outcome came up.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "soak.hpp"

namespace soak {

struct AttackRecord {
    int rounds = 0;
    std::map<std::string, int> outcomes;  // what the gateway did, and how often
    std::string last_detail;
};

class HostileClient {
  public:
    // The names `skipped` may hold; an unknown name throws std::invalid_argument.
    static const std::vector<std::string>& attack_names();

    HostileClient(Gateway gateway, std::set<std::string> skipped);
    ~HostileClient();  // stops
    HostileClient(const HostileClient&) = delete;
    HostileClient& operator=(const HostileClient&) = delete;

    void stop();
    std::map<std::string, AttackRecord> records() const;
    // Fresh sessions tried while (or right after) an attack held the gateway's slots.
    int64_t probes() const { return probes_.load(); }
    int64_t probe_failures() const { return probe_failures_.load(); }
    std::string first_probe_failure() const;

  private:
    struct Outcome {
        std::string category;
        std::string detail;
    };
    bool enabled(const std::string& attack) const { return !skipped_.contains(attack); }
    void note(const std::string& attack, const Outcome& outcome);
    void note_unless_stopping(const std::string& attack, const Outcome& outcome);
    void probe(const std::string& during);
    // Sleeps up to `duration`; false when the soak is stopping.
    bool pause(std::chrono::milliseconds duration) const;

    Outcome attempt(const std::function<Outcome()>& attack);
    void loop_quick_attacks();
    void loop_slow_attack(const std::string& name, const std::function<Outcome()>& attack,
                          std::chrono::milliseconds between);
    Outcome held_connections(uint16_t port, int count, const std::string& label);

    Outcome silent_connections();
    Outcome channels_without_session();
    Outcome abandoned_sessions();
    Outcome huge_monitored_items();
    Outcome oversized_write();
    Outcome oversized_message();
    Outcome stamped_writes();
    Outcome non_finite_writes();
    Outcome idle_model_connections();
    Outcome slow_hello();
    Outcome deaf_subscriber();

    Gateway gateway_;
    std::set<std::string> skipped_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, AttackRecord> records_;
    std::string first_probe_failure_;
    std::atomic<int64_t> probes_{0};
    std::atomic<int64_t> probe_failures_{0};
    std::vector<std::thread> threads_;
};

}  // namespace soak
