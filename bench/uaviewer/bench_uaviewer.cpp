// The viewer window with 10,000 nodes polled once a second, every value new on every poll, the
// archive writing into a throwaway database: how late an input event is handled on the window's
// thread, and how much of one core the viewer's process uses.
//
// Input stand-in: a thread of its own posts a stamped event to the main thread every 50 ms, as
// the window system queues a key press; the lateness is the time from posting to handling. The
// processor time is this process's (window, worker, archive writer), from getrusage; the server
// and the database run in processes of their own.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include "archive_settings.hpp"
#include "child_process.hpp"
#include "tsvault/test_cluster.hpp"
#include "uaviewer/ua_table_window.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int variables = 10000;
constexpr auto probe_period = 50ms;

class StampedEvent : public QEvent {
  public:
    static inline const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    explicit StampedEvent(Clock::time_point posted) : QEvent(type), posted(posted) {}
    Clock::time_point posted;
};

// Receives the stamped events on the main thread and keeps their lateness in milliseconds.
class LatenessProbe : public QObject {
  public:
    bool event(QEvent* event) override {
        if (event->type() != StampedEvent::type)
            return QObject::event(event);
        const auto posted = static_cast<StampedEvent*>(event)->posted;
        lateness_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
        return true;
    }
    std::vector<double> lateness_ms;
};

// Posts a stamped event to the probe every probe_period until destroyed.
class InputStandIn {
  public:
    explicit InputStandIn(LatenessProbe& probe)
        : _thread([this, &probe] {
              auto next = Clock::now();
              while (!_stop) {
                  QCoreApplication::postEvent(&probe, new StampedEvent(Clock::now()));
                  next += probe_period;
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~InputStandIn() {
        _stop = true;
        _thread.join();
    }

  private:
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

double seconds_of_cpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Lateness {
    double max_ms = 0;
    double p99_ms = 0;
    std::size_t events = 0;
};

Lateness summarise(std::vector<double> samples) {
    Lateness result;
    result.events = samples.size();
    if (samples.empty())
        return result;
    std::sort(samples.begin(), samples.end());
    result.max_ms = samples.back();
    result.p99_ms = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    return result;
}

// Runs the main thread's event loop for the given time.
void run_events_for(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(duration.count()), &loop, &QEventLoop::quit);
    loop.exec();
}

bool all_rows_have_values(const uaviewer::UATableWindow& window) {
    const QTableWidget& table = *window.table_widget;
    if (table.rowCount() < variables)
        return false;
    for (int row = 0; row < table.rowCount(); ++row) {
        const QTableWidgetItem* item = table.item(row, 1);
        if (item == nullptr || item->text() == "-")
            return false;
    }
    return true;
}

// Arguments: seconds of steady polling measured; 1 with the archive, 0 without.
void BM_ViewerPolls10000NodesEverySecond(benchmark::State& state) {
    const auto measured = std::chrono::seconds(state.range(0));
    const bool archive = state.range(1) != 0;

    e2e::ChildProcess server({SERVER_PATH, std::to_string(variables)});
    const auto endpoint = server.read_line(20s);
    if (!endpoint) {
        state.SkipWithError(("the server did not start: " + server.stderr_text()).c_str());
        return;
    }
    std::optional<tsvault::test::TestCluster> cluster;
    if (archive)
        cluster.emplace(tsvault::test::TestCluster::Options{.log_statements = false});

    for (auto _ : state) {
        uaviewer::UATableWindow window;
        const std::string dbname = archive ? cluster->create_database("viewer_bench") : "";
        window.tsdb_cfg =
            archive ? uaviewer::test::archive_settings(*cluster, dbname) : uagateway::TsdbConfig{};
        window.show();

        LatenessProbe probe;
        std::optional<InputStandIn> input(std::in_place, probe);
        QElapsedTimer clock;
        clock.start();
        window.start_opcua(QString::fromStdString(*endpoint), 2, "T1", 1000);
        while (!all_rows_have_values(window) && clock.elapsed() < 60000)
            run_events_for(100ms);
        const double start_up_s = clock.elapsed() / 1000.0;
        if (!all_rows_have_values(window)) {
            state.SkipWithError("the table was not filled within 60 s");
            return;
        }
        const Lateness start_up = summarise(std::exchange(probe.lateness_ms, {}));

        // A few rows whose texts must have changed by the end: the polls do reach the table.
        const std::vector<int> watched = {0, variables / 2, variables - 1};
        std::vector<QString> texts_before;
        for (int row : watched)
            texts_before.push_back(window.table_widget->item(row, 1)->text());

        const double cpu_before = seconds_of_cpu();
        const auto wall_before = Clock::now();
        run_events_for(std::chrono::duration_cast<std::chrono::milliseconds>(measured));
        const double cpu_s = seconds_of_cpu() - cpu_before;
        const double wall_s = std::chrono::duration<double>(Clock::now() - wall_before).count();
        input.reset();
        const Lateness steady = summarise(probe.lateness_ms);
        for (std::size_t i = 0; i < watched.size(); ++i) {
            if (window.table_widget->item(watched[i], 1)->text() == texts_before[i]) {
                state.SkipWithError("the table stopped changing");
                return;
            }
        }
        window.close();
        // Closing has stored every pass; a pass is one row per node.
        double archived_passes = 0;
        if (archive) {
            tsvault::Connection conn = tsvault::open_connection(cluster->settings(dbname));
            archived_passes =
                static_cast<double>(conn.exec("SELECT count(*) FROM ts_value").get_int8(0, 0)) /
                variables;
        }

        state.counters["start_up_s"] = start_up_s;
        state.counters["start_up_lateness_max_ms"] = start_up.max_ms;
        state.counters["lateness_max_ms"] = steady.max_ms;
        state.counters["lateness_p99_ms"] = steady.p99_ms;
        state.counters["viewer_cores"] = cpu_s / wall_s;
        state.counters["archived_passes"] = archived_passes;
        std::printf(
            "viewer, %d nodes every 1000 ms, archive %s:\n"
            "  start-up (browse, subscribe, first full table): %.1f s; input lateness meanwhile "
            "max %.0f ms, p99 %.0f ms (%zu events)\n"
            "  steady polling, %.0f s: input lateness max %.1f ms, p99 %.1f ms (%zu events; "
            "target < 100 ms)\n"
            "  viewer process CPU: %.3f of one core (target < 0.25)\n"
            "  archived: %.1f passes of %d values\n",
            variables, archive ? "on" : "off", start_up_s, start_up.max_ms, start_up.p99_ms,
            start_up.events, wall_s, steady.max_ms, steady.p99_ms, steady.events, cpu_s / wall_s,
            archived_passes, variables);
        std::fflush(stdout);
    }
}
BENCHMARK(BM_ViewerPolls10000NodesEverySecond)
    ->ArgNames({"seconds", "archive"})
    ->Args({20, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Headless unless told otherwise; offscreen still paints the table, into memory.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
