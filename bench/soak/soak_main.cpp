// bench_soak: opcgate with the SISO and fractionator programs at --speed 0 for a set time while
// well-behaved sessions subscribe, read and write and a hostile client loops over its attacks.
// Prints a line a minute (opcgate's peak VmRSS in that minute, steps/s, the largest notification
// gap, load average) and a summary; exits 1 when a target is missed:
//  - opcgate's VmRSS stays flat: the second half of the minute peaks stays within 10 % (plus
//    4 MiB) of the first half's largest;
//  - no legitimate session waits two publishing intervals or more between notifications;
//  - the gateway stays up, both models step every minute, and a fresh session always gets in;
//  - the legitimate sessions never fail a call, lose their connection or see a bad value.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <regex>
#include <sstream>

#include "child_process.hpp"
#include "hostile_client.hpp"
#include "legitimate_sessions.hpp"
#include "opcua/client.hpp"

namespace soak {

namespace {

struct Options {
    double minutes = 30;
    int sessions = 50;
    double publishing_interval_ms = 500;
    double rss_limit_mb = 2048;
    std::vector<std::string> skipped;
};

// A started program whose standard output is read (and dropped) on a thread of its own, so that
// it never blocks on a full pipe.
class Program {
  public:
    explicit Program(const std::vector<std::string>& argv) : process_(argv) {}
    ~Program() {
        stop_draining();
        if (process_.running()) {
            process_.signal(SIGTERM);
            process_.wait(10s);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    e2e::ChildProcess& process() { return process_; }
    void drain() {
        drainer_ = std::thread([this] {
            while (!stopping_.load())
                process_.read_line(200ms);
        });
    }
    void stop_draining() {
        stopping_ = true;
        if (drainer_.joinable())
            drainer_.join();
    }

  private:
    e2e::ChildProcess process_;
    std::atomic<bool> stopping_{false};
    std::thread drainer_;
};

Gateway gateway_of(e2e::ChildProcess& gateway) {
    auto banner = gateway.read_line(20s);
    std::smatch found;
    static const std::regex pattern(R"(opc\.tcp://[0-9.]+:([0-9]+).*model port [0-9.]+:([0-9]+))");
    if (!banner || !std::regex_search(*banner, found, pattern))
        throw std::runtime_error("opcgate did not start: " + gateway.stderr_text());
    auto opcua_port = static_cast<uint16_t>(std::stoi(found[1]));
    return {"opc.tcp://127.0.0.1:" + std::to_string(opcua_port), opcua_port,
            static_cast<uint16_t>(std::stoi(found[2]))};
}

// Waits until both groups' RunCount can be read, that is until both models have registered.
void wait_for_models(const Gateway& gateway) {
    opcua::Client client;
    client.connect(gateway.endpoint);
    auto deadline = Clock::now() + 60s;
    for (const auto& group : {siso_group, fractionator_group}) {
        for (;;) {
            try {
                client.read_value(tag(group, "RunCount"));
                break;
            } catch (const opcua::StatusError& error) {
                if (Clock::now() > deadline)
                    throw std::runtime_error("group " + group + " did not appear: " + error.what());
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    client.disconnect();
}

// A numeric field of /proc/PID/status ("VmRSS:", "Threads:"), 0 when the process is gone.
double status_field(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::stod(line.substr(field.size()));
    }
    return 0;
}

double rss_mb(pid_t pid) {
    return status_field(pid, "VmRSS:") / 1024.0;
}

// The descriptors the process holds: sockets left open show here first.
long open_descriptors(pid_t pid) {
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    return error ? 0 : std::distance(entries, std::filesystem::directory_iterator{});
}

std::string load_average() {
    std::ifstream loadavg("/proc/loadavg");
    std::string one, five, fifteen;
    loadavg >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

struct Sample {
    double minute = 0;
    double rss_mb = 0;
    long descriptors = 0;
    long threads = 0;
    double siso_steps_per_second = 0;
    double fractionator_steps_per_second = 0;
    double max_gap_ms = 0;
    std::string load;
    bool probe_ok = true;
};

std::string fixed(double value, int digits) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(digits) << value;
    return text.str();
}

void print_sample(const Sample& s) {
    std::cout << std::setw(6) << fixed(s.minute, 1) << std::setw(10) << fixed(s.rss_mb, 1)
              << std::setw(12) << fixed(s.siso_steps_per_second, 0) << std::setw(12)
              << fixed(s.fractionator_steps_per_second, 0) << std::setw(10)
              << fixed(s.max_gap_ms, 0) << std::setw(8) << (s.probe_ok ? "yes" : "NO")
              << std::setw(6) << s.descriptors << std::setw(8) << s.threads << "  " << s.load
              << std::endl;
}

// Flat: the second half of the samples stays within 10 % (plus 4 MiB) of the first half's peak.
bool rss_flat(const std::vector<Sample>& samples, std::string& why) {
    if (samples.size() < 2) {
        why = "fewer than two samples";
        return true;
    }
    auto half = samples.begin() + static_cast<std::ptrdiff_t>((samples.size() + 1) / 2);
    auto peak = [](auto from, auto to) {
        double most = 0;
        for (auto it = from; it != to; ++it)
            most = std::max(most, it->rss_mb);
        return most;
    };
    double first = peak(samples.begin(), half);
    double second = peak(half, samples.end());
    why =
        "first half peak " + fixed(first, 1) + " MB, second half peak " + fixed(second, 1) + " MB";
    return second <= first * 1.1 + 4;
}

class Verdict {
  public:
    void check(bool met, const std::string& target, const std::string& figure) {
        std::cout << (met ? "  met     " : "  MISSED  ") << target << ": " << figure << "\n";
        missed_ = missed_ || !met;
    }
    bool missed() const { return missed_; }

  private:
    bool missed_ = false;
};

int soak(const Options& options) {
    Program gateway({OPCGATE_PATH, "--speed", "0", "--opcua-port", "0", "--model-port", "0"});
    const Gateway address = gateway_of(gateway.process());
    gateway.drain();
    const pid_t gateway_pid = gateway.process().pid();
    const std::string model_port = std::to_string(address.model_port);
    Program siso({SISO_PATH, "--port", model_port, "--group", siso_group});
    Program fractionator({FRACTIONATOR_PATH, "--port", model_port, "--group", fractionator_group});
    siso.drain();
    fractionator.drain();
    wait_for_models(address);

    std::cout << "soak: " << address.endpoint << ", " << options.sessions << " sessions, "
              << options.minutes << " min, publishing interval " << options.publishing_interval_ms
              << " ms" << std::endl;
    LegitimateSessions sessions(
        address,
        {.sessions = options.sessions, .publishing_interval_ms = options.publishing_interval_ms});
    if (!sessions.wait_until_subscribed(120s)) {
        std::cerr << "bench_soak: " << sessions.first_failure() << std::endl;
        return 1;
    }
    sessions.start_measuring();
    HostileClient hostile(address, {options.skipped.begin(), options.skipped.end()});

    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double, std::ratio<60>>(options.minutes));
    std::vector<Sample> samples;
    auto window_start = start;
    int64_t siso_before = sessions.siso_run_count();
    int64_t fractionator_before = sessions.fractionator_run_count();
    int64_t siso_first = siso_before, fractionator_first = fractionator_before;
    bool models_stepped = true;
    int64_t monitor_probes = 0;
    int64_t monitor_probe_failures = 0;
    std::string monitor_probe_failure;
    std::string stopped_early;
    // VmRSS is read every second and a minute reports its peak: a single reading would land
    // inside an attack's hold one minute and between two holds the next.
    double minute_peak_rss = 0;
    auto process_figures = [&](Sample& sample) {
        sample.rss_mb = std::max(minute_peak_rss, rss_mb(gateway_pid));
        minute_peak_rss = 0;
        sample.descriptors = open_descriptors(gateway_pid);
        sample.threads = static_cast<long>(status_field(gateway_pid, "Threads:"));
        sample.load = load_average();
    };
    samples.emplace_back();
    process_figures(samples.back());
    std::cout << "minute  peak RSS  SISO st/s  fract st/s  gap ms  probe   fds threads  load "
                 "average\n";
    print_sample(samples.back());

    auto take_sample = [&](Clock::time_point now) {
        double seconds = std::chrono::duration<double>(now - window_start).count();
        int64_t siso_now = sessions.siso_run_count();
        int64_t fractionator_now = sessions.fractionator_run_count();
        Sample sample;
        sample.minute = std::chrono::duration<double, std::ratio<60>>(now - start).count();
        process_figures(sample);
        sample.siso_steps_per_second = static_cast<double>(siso_now - siso_before) / seconds;
        sample.fractionator_steps_per_second =
            static_cast<double>(fractionator_now - fractionator_before) / seconds;
        sample.max_gap_ms = static_cast<double>(sessions.take_window_max_gap().count()) / 1e6;
        auto probe = probe_new_session(address);
        ++monitor_probes;
        sample.probe_ok = probe.ok;
        if (!probe.ok && monitor_probe_failure.empty())
            monitor_probe_failure = "minute " + fixed(sample.minute, 1) + ": " + probe.failure;
        if (!probe.ok) {
            ++monitor_probe_failures;
            std::cerr << "bench_soak: a fresh session could not get in: " << probe.failure
                      << std::endl;
        }
        models_stepped =
            models_stepped && siso_now > siso_before && fractionator_now > fractionator_before;
        siso_before = siso_now;
        fractionator_before = fractionator_now;
        window_start = now;
        samples.push_back(sample);
        print_sample(sample);
    };

    auto next_sample = start + 60s;
    for (;;) {
        std::this_thread::sleep_for(1s);
        auto now = Clock::now();
        if (!gateway.process().running()) {
            stopped_early = "opcgate ended";
            break;
        }
        double rss = rss_mb(gateway_pid);
        minute_peak_rss = std::max(minute_peak_rss, rss);
        if (rss > options.rss_limit_mb) {
            stopped_early = "opcgate's VmRSS reached " + fixed(rss, 0) + " MB, beyond the " +
                            fixed(options.rss_limit_mb, 0) + " MB limit of this run";
            break;
        }
        if (now >= end || now >= next_sample) {
            take_sample(now);
            next_sample += 60s;
        }
        if (now >= end)
            break;
    }
    const double soak_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    hostile.stop();
    ProbeResult final_probe{false, "opcgate is not running"};
    if (stopped_early.empty())
        final_probe = probe_new_session(address);
    sessions.stop();

    std::cout << "\nattacks (rounds; what the gateway did):\n";
    for (const auto& [name, record] : hostile.records()) {
        std::cout << "  " << name << ": " << record.rounds << " rounds;";
        for (const auto& [outcome, times] : record.outcomes)
            std::cout << " " << outcome << " ×" << times << ";";
        std::cout << " last: " << record.last_detail << "\n";
    }
    std::string gateway_log = gateway.process().stderr_text();
    std::cout << "opcgate wrote " << std::count(gateway_log.begin(), gateway_log.end(), '\n')
              << " lines to standard error\n";

    double siso_rate = static_cast<double>(sessions.siso_run_count() - siso_first) / soak_seconds;
    double fractionator_rate =
        static_cast<double>(sessions.fractionator_run_count() - fractionator_first) / soak_seconds;
    std::cout << "\nsummary after " << fixed(soak_seconds / 60, 1) << " min (load average "
              << load_average() << "):\n"
              << "  steps/s: SISO " << fixed(siso_rate, 0) << ", fractionator "
              << fixed(fractionator_rate, 0) << "\n"
              << "  legitimate sessions: " << sessions.notifications() << " notifications, "
              << sessions.reads() << " reads, " << sessions.writes() << " writes\n";
    Verdict verdict;
    verdict.check(stopped_early.empty(), "the soak ran its full time",
                  stopped_early.empty() ? "yes" : stopped_early);
    std::string rss_why;
    bool flat = rss_flat(samples, rss_why);
    verdict.check(flat, "opcgate's VmRSS stays flat", rss_why);
    double gap_ms = static_cast<double>(sessions.max_gap().count()) / 1e6;
    verdict.check(gap_ms < 2 * options.publishing_interval_ms,
                  "largest gap between notifications < " +
                      fixed(2 * options.publishing_interval_ms, 0) + " ms",
                  fixed(gap_ms, 0) + " ms; " + std::to_string(sessions.late_gaps()) +
                      " gaps of two publishing intervals or more");
    verdict.check(models_stepped, "both models step every minute",
                  models_stepped ? "yes" : "a minute passed without a step");
    bool probes_ok =
        monitor_probe_failure.empty() && hostile.probe_failures() == 0 && final_probe.ok;
    std::string probe_figure = std::to_string(hostile.probes() + monitor_probes + 1) + " probes, " +
                               std::to_string(hostile.probe_failures() + monitor_probe_failures +
                                              (final_probe.ok ? 0 : 1)) +
                               " refused";
    if (!monitor_probe_failure.empty())
        probe_figure += "; at " + monitor_probe_failure;
    if (!hostile.first_probe_failure().empty())
        probe_figure += "; during " + hostile.first_probe_failure();
    if (!final_probe.ok)
        probe_figure += "; at the end: " + final_probe.failure;
    verdict.check(probes_ok, "a fresh session always gets in", probe_figure);
    verdict.check(
        sessions.call_failures() == 0 && sessions.connection_losses() == 0 &&
            sessions.bad_values() == 0,
        "legitimate sessions unharmed",
        std::to_string(sessions.call_failures()) + " failed calls, " +
            std::to_string(sessions.connection_losses()) + " lost connections, " +
            std::to_string(sessions.bad_values()) + " bad values" +
            (sessions.first_failure().empty() ? "" : "; first: " + sessions.first_failure()));
    std::cout.flush();
    return verdict.missed() ? 1 : 0;
}

}  // namespace

}  // namespace soak

int main(int argc, char** argv) {
    soak::Options options;
    CLI::App app{"Soak of opcgate under legitimate and hostile clients", "bench_soak"};
    app.add_option("--minutes", options.minutes, "how long the soak runs")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--sessions", options.sessions, "legitimate sessions")
        ->capture_default_str()
        ->check(CLI::Range(1, 60));
    app.add_option("--publishing-interval", options.publishing_interval_ms,
                   "the legitimate sessions' publishing interval in ms")
        ->capture_default_str()
        ->check(CLI::Range(20.0, 10000.0));
    app.add_option("--rss-limit-mb", options.rss_limit_mb,
                   "stop the soak when opcgate's VmRSS passes this (protects the machine)")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--skip", options.skipped, "attacks left out of the hostile client's loop")
        ->check(CLI::IsMember(soak::HostileClient::attack_names()));
    CLI11_PARSE(app, argc, argv);
    try {
        return soak::soak(options);
    } catch (const std::exception& error) {
        std::cerr << "bench_soak: " << error.what() << std::endl;
        return 1;
    }
}
