// The trend pane with 20 tags over 8 hours of one value a second (576,000 points): how long the
// pane takes to open and show them, back-filled from the archive in a throwaway database, and what
// one live update (a value for each tag, the redraw included) costs on the window's thread.
// Prints the figures; the targets are 1 s to open and 5 ms an update.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include "archive_settings.hpp"
#include "tsvault/tag.hpp"
#include "tsvault/test_cluster.hpp"
#include "uaviewer/history_source.hpp"
#include "uaviewer/trend_pane.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int tags = 20;
constexpr int seconds = 8 * 3600;

double value_at(int tag, int second) {
    // A slow wave with a one-second spike now and then, so the thinning has work to do.
    return 50 + 10 * std::sin(second / (300.0 + tag)) + (second % 997 == 0 ? 25 : 0);
}

QStringList node_ids() {
    QStringList ids;
    for (int tag = 0; tag < tags; ++tag)
        ids << QStringLiteral("2:T1.CV%1").arg(tag + 1);
    return ids;
}

void fill_archive(tsvault::Connection& conn, tsvault::Timestamp end) {
    const auto first =
        std::chrono::floor<std::chrono::seconds>(end) - std::chrono::seconds(seconds);
    for (int tag = 0; tag < tags; ++tag) {
        tsvault::TagInfo info{.tag_name = node_ids()[tag].toStdString(),
                              .source_id = std::nullopt,
                              .source_tagname = node_ids()[tag].toStdString(),
                              .tag_id = std::nullopt};
        if (!tsvault::insert_new_tag(conn, info).ok)
            throw std::runtime_error("tag not stored");
        std::vector<tsvault::TsValue> rows;
        for (int second = 1; second <= seconds; ++second)
            rows.push_back(
                {*info.tag_id, first + std::chrono::seconds(second), value_at(tag, second), 0});
        tsvault::write_tsdata(conn, rows);
    }
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool all_back_filled(const uaviewer::TrendPane& pane) {
    for (const QString& id : pane.store().node_ids())
        if (pane.store().points(id).size() < static_cast<std::size_t>(seconds))
            return false;
    return true;
}

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    tsvault::test::TestCluster cluster;
    const std::string dbname = cluster.create_database("trend_bench");
    const auto now =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    {
        tsvault::Connection conn = tsvault::get_conn(cluster.settings(dbname));
        const auto start = Clock::now();
        fill_archive(conn, now);
        std::printf("archive filled: %d tags x %d values in %.0f ms\n", tags, seconds,
                    ms_since(start));
    }
    const auto history = uaviewer::history_for(uaviewer::test::archive_settings(cluster, dbname));

    // Opening: from the constructor to the first picture with every tag's 8 hours in it.
    std::vector<double> open_ms;
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        uaviewer::TrendPane pane(node_ids(), history, nullptr, [now] { return now; });
        pane.set_time_window(8h);
        pane.show();
        while (!all_back_filled(pane)) {
            if (pane.history_done()) {
                std::fprintf(stderr, "back-fill incomplete: %zu points of %s; %s\n",
                             pane.store().points(node_ids()[0]).size(), qPrintable(node_ids()[0]),
                             qPrintable(pane.history_error()));
                return 1;
            }
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::usleep(200);
        }
        pane.chart_view()->viewport()->repaint();
        open_ms.push_back(ms_since(start));
    }
    std::printf(
        "open and show %d tags x 8 h (%d points) from the archive: %.0f ms (best of 3; "
        "all: %.0f, %.0f, %.0f; target <= 1000)\n",
        tags, tags * seconds, *std::min_element(open_ms.begin(), open_ms.end()), open_ms[0],
        open_ms[1], open_ms[2]);

    // Live updates: one value per tag, as a poll pass hands them over, and the redraw.
    // The pane's clock moves a second with every pass, as the plant's values do.
    auto clock = now;
    uaviewer::TrendPane pane(node_ids(), history, nullptr, [&clock] { return clock; });
    pane.set_time_window(8h);
    pane.show();
    while (!all_back_filled(pane))
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    QApplication::processEvents();
    std::vector<double> update_ms, handle_ms;
    for (int pass = 1; pass <= 200; ++pass) {
        QVector<uagateway::TagSample> samples;
        clock = now + std::chrono::seconds(pass);
        const qint64 at_ms =
            std::chrono::floor<std::chrono::milliseconds>(clock).time_since_epoch().count();
        for (int tag = 0; tag < tags; ++tag)
            samples.push_back({node_ids()[tag], value_at(tag, seconds + pass), 0, at_ms});
        const auto start = Clock::now();
        pane.on_samples_arrived(samples);
        handle_ms.push_back(ms_since(start));
        pane.chart_view()->viewport()->repaint();
        update_ms.push_back(ms_since(start));
    }
    std::printf(
        "live update, %d tags x 8 h shown, 200 passes: slot %.2f ms median, %.2f ms p95, "
        "%.2f ms max; with the redraw %.2f ms median, %.2f ms p95, %.2f ms max "
        "(target <= 5)\n",
        tags, percentile(handle_ms, 0.5), percentile(handle_ms, 0.95), percentile(handle_ms, 1.0),
        percentile(update_ms, 0.5), percentile(update_ms, 0.95), percentile(update_ms, 1.0));
    return 0;
}
