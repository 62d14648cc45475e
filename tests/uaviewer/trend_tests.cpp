// The trend's parts on Qt's offscreen platform: thinning to the plot's width, the store that
// merges live values with history, the CSV and PNG export, and the pane's live view, gaps,
// pause and zoom.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include "closed_port.hpp"
#include "opcua/server.hpp"
#include "uaviewer/decimate.hpp"
#include "uaviewer/history_source.hpp"
#include "uaviewer/trend_columns.hpp"
#include "uaviewer/trend_export.hpp"
#include "uaviewer/trend_pane.hpp"
#include "uaviewer/trend_store.hpp"

namespace {

using namespace std::chrono_literals;
using tsvault::Timestamp;
using tsvault::TsPoint;
using uaviewer::decimate;
using uaviewer::LineColumns;
using uaviewer::TrendPane;
using uaviewer::TrendStore;

constexpr std::uint32_t good = 0;
constexpr std::uint32_t bad_no_communication = 0x80310000;

// 2026-12-13T10:00:00Z and seconds after it.
const Timestamp t0 = std::chrono::sys_days(std::chrono::year(2026) / 12 / 13) + 10h;
Timestamp at(double seconds) {
    return t0 + std::chrono::microseconds(std::llround(seconds * 1e6));
}

std::vector<TsPoint> series(const std::vector<double>& values, double first_second = 0,
                            double step_seconds = 1) {
    std::vector<TsPoint> points;
    for (std::size_t i = 0; i < values.size(); ++i) {
        points.push_back(
            {at(first_second + static_cast<double>(i) * step_seconds), values[i], good});
    }
    return points;
}

uagateway::TagSample sample(const QString& node_id, double second, double value,
                            std::uint32_t status = good) {
    return {node_id, value, status,
            std::chrono::floor<std::chrono::milliseconds>(at(second)).time_since_epoch().count()};
}

std::vector<double> values_of(std::span<const TsPoint> points) {
    std::vector<double> values;
    for (const TsPoint& point : points)
        values.push_back(point.value);
    return values;
}

bool in_time_order(std::span<const TsPoint> points) {
    return std::adjacent_find(points.begin(), points.end(), [](const TsPoint& a, const TsPoint& b) {
               return a.time >= b.time;
           }) == points.end();
}

bool spin_until(const std::function<bool()>& accept, int timeout_ms = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!accept()) {
        if (clock.elapsed() > timeout_ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// --- decimation ----------------------------------------------------------------------------

TEST(Decimate, SmallInputsComeBackWhole) {
    struct Case {
        const char* name;
        std::vector<double> values;
        int columns;
    };
    for (const Case& c : std::vector<Case>{{"empty", {}, 10},
                                           {"single", {4.5}, 10},
                                           {"one per column", {1, 5, 2, 8, 3}, 5},
                                           {"four in one column", {3, 9, 1, 4}, 1}}) {
        SCOPED_TRACE(c.name);
        const auto points = series(c.values);
        const auto kept =
            decimate(points, at(0), at(static_cast<double>(c.values.size())), c.columns);
        EXPECT_EQ(values_of(kept), c.values);
    }
}

TEST(Decimate, OneSampleSpikeSurvivesAndTheEndsAreKeptInTimeOrder) {
    std::vector<double> values(100'000, 20.0);
    values[1] = 19.0;
    values[54'321] = 95.0;   // a spike of one sample
    values[77'000] = -40.0;  // and a dip
    values.back() = 21.0;
    const auto points = series(values, 0, 0.01);
    const auto kept = decimate(points, at(0), at(1000), 800);
    EXPECT_LE(kept.size(), 4u * 800);
    EXPECT_TRUE(in_time_order(kept));
    EXPECT_EQ(kept.front().time, points.front().time);
    EXPECT_EQ(kept.back().time, points.back().time);
    EXPECT_EQ(kept.back().value, 21.0);
    const auto has = [&](double value, Timestamp time) {
        return std::any_of(kept.begin(), kept.end(),
                           [&](const TsPoint& p) { return p.value == value && p.time == time; });
    };
    EXPECT_TRUE(has(95.0, points[54'321].time));
    EXPECT_TRUE(has(-40.0, points[77'000].time));
    EXPECT_TRUE(has(19.0, points[1].time));
}

// Against a plain count: every column's lowest and highest value is among the points kept, for
// random walks of random lengths over random widths (the seed is printed on failure).
TEST(Decimate, EveryColumnsExtremesAreKept) {
    std::mt19937 random(7);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        const int columns = 1 + static_cast<int>(random() % 300);
        const std::size_t count = 1 + random() % 5000;
        std::vector<double> values;
        double value = 0;
        for (std::size_t i = 0; i < count; ++i)
            values.push_back(value += (random() % 201) - 100.0);
        const auto points = series(values, 0, 0.37);
        const Timestamp to = points.back().time;
        const auto kept = decimate(points, at(0), to, columns);
        ASSERT_TRUE(in_time_order(kept));
        const double width = static_cast<double>((to - at(0)).count()) / columns;
        std::vector<double> lowest(columns, INFINITY), highest(columns, -INFINITY);
        for (const TsPoint& p : points) {
            const int column =
                std::min(columns - 1, static_cast<int>((p.time - at(0)).count() / width));
            lowest[column] = std::min(lowest[column], p.value);
            highest[column] = std::max(highest[column], p.value);
        }
        for (int column = 0; column < columns; ++column) {
            if (std::isinf(lowest[column]))
                continue;
            const auto in_column = [&](const TsPoint& p) {
                return std::min(columns - 1, static_cast<int>((p.time - at(0)).count() / width)) ==
                       column;
            };
            EXPECT_TRUE(std::any_of(
                kept.begin(), kept.end(),
                [&](const TsPoint& p) { return in_column(p) && p.value == lowest[column]; }))
                << "column " << column;
            EXPECT_TRUE(std::any_of(
                kept.begin(), kept.end(),
                [&](const TsPoint& p) { return in_column(p) && p.value == highest[column]; }))
                << "column " << column;
        }
    }
}

TEST(Decimate, NanIsNeverTheExtremeAndBadArgumentsAreRefused) {
    const auto points = series({NAN, 2, NAN, 7, 1, NAN}, 0, 0.1);
    const auto kept = decimate(points, at(0), at(1), 1);
    // first (NaN), lowest 1, highest 7, last (NaN)
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[1].value, 7);
    EXPECT_EQ(kept[2].value, 1);
    EXPECT_THROW(decimate(points, at(0), at(1), 0), std::invalid_argument);
    EXPECT_THROW(decimate(points, at(1), at(0), 10), std::invalid_argument);
}

// A view that follows the clock: a random walk with gaps (Bad values, NaN) and spikes arrives a
// point at a time while the columns' window moves on. After every step the kept columns show
// exactly what thinning the same points afresh shows, and every column's lowest and highest
// drawn value (counted plainly) is among them.
TEST(TrendColumns, FollowingTheClockShowsWhatAFreshThinningShows) {
    std::mt19937 random(11);
    const auto width = 10s;
    const std::int64_t count = 40;
    const auto column_of = [&](Timestamp time) {
        return static_cast<std::int64_t>(
            std::floor(static_cast<double>(time.time_since_epoch().count()) /
                       static_cast<double>(std::chrono::microseconds(width).count())));
    };
    std::vector<TsPoint> points;
    LineColumns kept;
    double value = 0;
    for (int step = 0; step < 1500; ++step) {
        const Timestamp time = at(step * 0.7);
        value += (random() % 201) - 100.0;
        const int kind = static_cast<int>(random() % 50);
        points.push_back({time,
                          kind == 0   ? NAN
                          : kind == 1 ? value + 5000
                                      : value,
                          kind == 2 ? bad_no_communication : good});
        // Several updates sometimes arrive between two redraws, and the clock sometimes runs
        // columns ahead of the last value (a silent tag).
        if (random() % 3 == 0)
            continue;
        const std::int64_t first = column_of(time) - count + 1 + (step / 100) % 3;
        kept.update(points, 0, width, first, count);
        LineColumns fresh;
        fresh.update(points, 0, width, first, count);
        const auto picks = kept.picks();
        ASSERT_EQ(picks, fresh.picks()) << "step " << step;

        std::map<std::int64_t, std::pair<double, double>> extremes;
        for (const TsPoint& p : points) {
            const std::int64_t column = column_of(p.time);
            if (column < first || !uaviewer::drawable(p))
                continue;
            auto [it, added] = extremes.try_emplace(column, p.value, p.value);
            it->second = {std::min(it->second.first, p.value),
                          std::max(it->second.second, p.value)};
        }
        for (const auto& [column, range] : extremes) {
            for (const double wanted : {range.first, range.second}) {
                EXPECT_TRUE(std::any_of(picks.begin(), picks.end(),
                                        [&](const LineColumns::Pick& pick) {
                                            return column_of(pick.point.time) == column &&
                                                   pick.point.value == wanted;
                                        }))
                    << "step " << step << ", column " << column << ", value " << wanted;
            }
        }
    }
}

// A back-fill changes points anywhere: the columns are thinned afresh from the new points.
TEST(TrendColumns, PointsChangedBeforeTheNewestColumnAreThinnedAfresh) {
    auto points = series({1, 2, 3, 4, 5, 6, 7, 8});
    const std::int64_t first =
        std::chrono::floor<std::chrono::seconds>(at(0)).time_since_epoch().count() / 2;
    LineColumns kept;
    kept.update(points, 0, 2s, first, 4);
    points[1].value = 99;  // a value history corrected
    kept.update(points, 1, 2s, first, 4);
    LineColumns fresh;
    fresh.update(points, 1, 2s, first, 4);
    EXPECT_EQ(kept.picks(), fresh.picks());
    EXPECT_THROW(kept.update(points, 1, 0s, first, 4), std::invalid_argument);
    EXPECT_THROW(kept.update(points, 1, 2s, first, 0), std::invalid_argument);
}

// --- the store -----------------------------------------------------------------------------

// History up to the moment the trend opened overlaps the live values collected since: the seam
// has every time once, the live value where both have one.
TEST(TrendStore, HistoryAndLiveMeetWithoutDuplicatesOrGaps) {
    TrendStore store({"2:T1.CV1", "2:T1.MV1"});
    QVector<uagateway::TagSample> live;
    for (int second = 8; second <= 12; ++second)
        live << sample("2:T1.CV1", second, 100 + second);
    live << sample("2:T1.OTHER", 9, 1);  // not trended: ignored
    EXPECT_TRUE(store.add_live(live));
    EXPECT_FALSE(store.add_live({sample("2:T1.CV1", 12, 999)}));  // a time already held

    // The archive keeps microseconds; live values come to the millisecond.
    std::vector<TsPoint> history = series({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    for (TsPoint& point : history)
        point.time += 300us;
    store.merge("2:T1.CV1", history);
    store.merge("2:T1.NOT_TRENDED", history);

    const auto points = store.points("2:T1.CV1");
    ASSERT_EQ(points.size(), 13u);
    EXPECT_TRUE(in_time_order(points));
    for (int second = 0; second <= 12; ++second) {
        EXPECT_EQ(points[second].time, at(second)) << second;
        EXPECT_EQ(points[second].value, second < 8 ? second : 100 + second) << second;
    }
    EXPECT_TRUE(store.points("2:T1.MV1").empty());
    EXPECT_TRUE(store.points("2:T1.NOT_TRENDED").empty());
}

TEST(TrendStore, LateValueGoesToItsPlaceAndStatusIsKept) {
    TrendStore store({"2:CV1"});
    store.add_live({sample("2:CV1", 1, 1), sample("2:CV1", 3, 3)});
    store.add_live({sample("2:CV1", 2, 2, bad_no_communication)});
    const auto points = store.points("2:CV1");
    EXPECT_EQ(values_of(points), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(points[1].status, bad_no_communication);
}

// Old values go by age and by count, never the newest ones, and at least what was promised stays.
TEST(TrendStore, KeepsItsRetentionAndCapacity) {
    TrendStore by_age({"2:CV1"}, 100s, 1'000'000);
    TrendStore by_count({"2:CV1"}, 24h, 1000);
    for (int second = 0; second < 5000; ++second) {
        by_age.add_live({sample("2:CV1", second, second)});
        by_count.add_live({sample("2:CV1", second, second)});
    }
    const auto aged = by_age.points("2:CV1");
    EXPECT_EQ(aged.back().value, 4999);
    EXPECT_LE(aged.front().time, at(4899));
    EXPECT_LE(aged.size(), 100u + 1 + 1'000'000 / 8 + 1);
    const auto counted = by_count.points("2:CV1");
    EXPECT_EQ(counted.back().value, 4999);
    EXPECT_GE(counted.size(), 1000u);
    EXPECT_LE(counted.size(), 1000u + 1000 / 8 + 1);
    EXPECT_TRUE(in_time_order(counted));
}

// --- export --------------------------------------------------------------------------------

TrendStore small_fixture() {
    TrendStore store({"2:T1.CV1", "2:T1.MV1"});
    store.add_live({sample("2:T1.CV1", 0, 31.0), sample("2:T1.CV1", 1.25, 31.5),
                    sample("2:T1.CV1", 2, NAN, bad_no_communication), sample("2:T1.CV1", 3, 33),
                    sample("2:T1.MV1", 1.25, 29), sample("2:T1.MV1", 2.5, 0.1)});
    return store;
}

TEST(TrendExport, CsvHoldsTheSpanInTimeOrderInTheArchivesFormat) {
    const std::string expected =
        "time,tag,value,status\n"
        "2026-12-13T10:00:01.250Z,2:T1.CV1,31.5,0x00000000\n"
        "2026-12-13T10:00:01.250Z,2:T1.MV1,29,0x00000000\n"
        "2026-12-13T10:00:02.000Z,2:T1.CV1,nan,0x80310000\n"
        "2026-12-13T10:00:02.500Z,2:T1.MV1,0.1,0x00000000\n";
    EXPECT_EQ(uaviewer::trend_csv(small_fixture(), at(1), at(2.5)), expected);

    QTemporaryDir folder;
    const QString file = folder.filePath("trend.csv");
    uaviewer::write_trend_csv(small_fixture(), at(1), at(2.5), file);
    std::ifstream in(file.toStdString());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), expected);
}

TEST(TrendExport, FailureNamesTheFileAndLeavesNothingBehind) {
    QTemporaryDir folder;
    const QString file = folder.filePath("missing/trend.csv");
    try {
        uaviewer::write_trend_csv(small_fixture(), at(0), at(3), file);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(file.toStdString()), std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(std::filesystem::exists(file.toStdString()));
}

// --- the pane ------------------------------------------------------------------------------

// History from memory: the pane's reading, threads and merging are the real ones.
class FixedHistory : public uaviewer::HistorySource {
  public:
    explicit FixedHistory(std::map<std::string, std::vector<TsPoint>> points)
        : _points(std::move(points)) {}
    std::vector<TsPoint> read(const std::string& node_id, Timestamp from, Timestamp to) override {
        std::vector<TsPoint> found;
        for (const TsPoint& p : _points[node_id])
            if (p.time >= from && p.time <= to)
                found.push_back(p);
        return found;
    }

  private:
    std::map<std::string, std::vector<TsPoint>> _points;
};

// Following the clock at `second`, the span ends on the first pixel column's edge after it (a
// column is at most a hundredth of the window) and is as long as the window, to a column.
void expect_following(const TrendPane& pane, double second, std::chrono::seconds window) {
    const auto [from, to] = pane.visible_span();
    const auto column = std::chrono::microseconds(window) / 100;
    EXPECT_GE(to, at(second));
    EXPECT_LE(to, at(second) + column);
    EXPECT_LE(to - from, window);
    EXPECT_GE(to - from, window - column);
}

class Pane : public ::testing::Test {
  protected:
    // The pane's clock stands at t0 + now_second.
    std::unique_ptr<TrendPane> open(std::map<std::string, std::vector<TsPoint>> history = {}) {
        auto pane = std::make_unique<TrendPane>(
            QStringList{"2:T1.CV1", "2:T1.MV1"},
            [history] { return std::make_unique<FixedHistory>(history); }, nullptr,
            [this] { return at(now_second); });
        pane->show();
        EXPECT_TRUE(spin_until([&] { return pane->history_done(); }));
        return pane;
    }
    double now_second = 600;
};

TEST_F(Pane, BackFillsTheWindowAndFollowsLiveValues) {
    auto pane = open({{"2:T1.CV1", series({1, 2, 3, 4}, 590)}, {"2:T1.MV1", series({7}, -10)}});
    EXPECT_EQ(pane->history_error(), "");
    expect_following(*pane, 600, 600s);
    EXPECT_EQ(values_of(pane->store().points("2:T1.CV1")), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_TRUE(pane->store().points("2:T1.MV1").empty());  // before the window: not read

    now_second = 601;
    pane->on_samples_arrived({sample("2:T1.CV1", 593, 4), sample("2:T1.CV1", 601, 5)});
    EXPECT_EQ(values_of(pane->store().points("2:T1.CV1")), (std::vector<double>{1, 2, 3, 4, 5}));
    expect_following(*pane, 601, 600s);
    const QVector<QPointF> drawn = pane->drawn_points("2:T1.CV1");
    ASSERT_EQ(drawn.size(), 5);
    EXPECT_EQ(
        drawn.back(),
        QPointF(
            static_cast<double>(
                std::chrono::floor<std::chrono::milliseconds>(at(601)).time_since_epoch().count()),
            5));
}

// Lines left of the newest column are kept from one update to the next; a value that lands
// among them late, or a gap that splits them, is drawn all the same.
// A pane that followed the clock for a while, its view moving column by column, shows the same
// picture as one opened afresh on the same values.
TEST_F(Pane, FollowingPaneLooksLikeOneOpenedOnTheSameValues) {
    std::mt19937 random(5);
    std::vector<TsPoint> cv1;
    double value = 50;
    for (int second = 0; second <= 700; ++second) {
        value += (static_cast<int>(random() % 21) - 10) * 0.1;
        cv1.push_back({at(second), second % 97 == 0 ? value + 30 : value,
                       second % 131 == 0 ? bad_no_communication : good});
    }
    // Both panes hold the same points: those the fresh one reads for its window.
    cv1.erase(cv1.begin(), cv1.begin() + 101);
    const std::vector<TsPoint> before(cv1.begin(), cv1.begin() + 500);
    auto following = open({{"2:T1.CV1", before}});
    for (int second = 601; second <= 700; ++second) {
        now_second = second;
        const TsPoint& p = cv1[static_cast<std::size_t>(second - 101)];
        following->on_samples_arrived({sample("2:T1.CV1", second, p.value, p.status)});
    }
    // Values that come while the view stays: they change the newest column only.
    now_second = 700.001;
    following->on_samples_arrived({sample("2:T1.MV1", 700, 3)});
    cv1.push_back({at(700.001), cv1.back().value - 2, good});  // within the value axis
    following->on_samples_arrived({sample("2:T1.CV1", 700.001, cv1.back().value)});
    auto fresh = open({{"2:T1.CV1", cv1}, {"2:T1.MV1", series({3}, 700)}});
    EXPECT_EQ(following->visible_span(), fresh->visible_span());
    EXPECT_EQ(following->drawn_points("2:T1.CV1"), fresh->drawn_points("2:T1.CV1"));
    EXPECT_TRUE(following->chart_view()->grab().toImage() == fresh->chart_view()->grab().toImage());
}

TEST_F(Pane, LateValuesAndGapsInOlderColumnsAreDrawn) {
    auto pane = open();
    pane->on_samples_arrived({sample("2:T1.CV1", 100, 1), sample("2:T1.CV1", 300, 3)});
    now_second = 601;
    pane->on_samples_arrived({sample("2:T1.CV1", 200, 2), sample("2:T1.CV1", 600.5, 4)});
    const auto ys = [&] {
        std::vector<double> values;
        for (const QPointF& p : pane->drawn_points("2:T1.CV1"))
            values.push_back(p.y());
        return values;
    };
    EXPECT_EQ(ys(), (std::vector<double>{1, 2, 3, 4}));
    now_second = 602;
    pane->on_samples_arrived({sample("2:T1.CV1", 250, 0, bad_no_communication)});
    EXPECT_EQ(ys(), (std::vector<double>{1, 2, 3, 4}));
    std::size_t drawn_pieces = 0;
    for (QtCharts::QAbstractSeries* s : pane->chart_view()->chart()->series())
        if (static_cast<QtCharts::QLineSeries*>(s)->count() > 0)
            ++drawn_pieces;
    EXPECT_EQ(drawn_pieces, 2u);  // 1-2 and 3-4: the gap at 250 parts them
}

TEST_F(Pane, ValuesThatAreNotGoodLeaveAGap) {
    auto pane = open();
    pane->on_samples_arrived({sample("2:T1.CV1", 590, 1), sample("2:T1.CV1", 591, 2),
                              sample("2:T1.CV1", 592, 99, bad_no_communication),
                              sample("2:T1.CV1", 593, NAN), sample("2:T1.CV1", 594, 3)});
    const auto& series_list = pane->chart_view()->chart()->series();
    std::vector<std::vector<double>> pieces;
    for (QtCharts::QAbstractSeries* s : series_list) {
        auto* line = static_cast<QtCharts::QLineSeries*>(s);
        if (line->name() != "T1.CV1" || line->count() == 0)
            continue;
        pieces.emplace_back();
        for (const QPointF& p : line->pointsVector())
            pieces.back().push_back(p.y());
    }
    EXPECT_EQ(pieces, (std::vector<std::vector<double>>{{1, 2}, {3}}));
}

TEST_F(Pane, PauseHoldsTheViewWhileValuesAreStillCollected) {
    auto pane = open();
    pane->set_paused(true);
    const auto held = pane->visible_span();
    expect_following(*pane, 600, 600s);
    now_second = 700;
    pane->on_samples_arrived({sample("2:T1.CV1", 650, 1)});
    EXPECT_EQ(pane->visible_span(), held);
    EXPECT_EQ(pane->store().points("2:T1.CV1").size(), 1u);
    pane->set_time_window(60s);  // a narrower window while paused ends where the view ends
    EXPECT_EQ(pane->visible_span(), std::make_pair(held.second - 60s, held.second));
    pane->set_paused(false);
    expect_following(*pane, 700, 60s);
}

// A zoom (as the rubber band makes it) holds its span and draws it at full detail; reset returns
// to following the clock.
TEST_F(Pane, ZoomShowsItsSpanAtFullDetailUntilReset) {
    std::vector<double> values;
    for (int i = 0; i < 6000; ++i)
        values.push_back(i % 2 == 0 ? 0 : i);
    auto pane = open({{"2:T1.CV1", series(values, 0, 0.1)}});
    EXPECT_LT(pane->drawn_points("2:T1.CV1").size(), 6000);

    // The rubber band: a drag across a hundredth of the plot, in the middle.
    const QRectF area = pane->chart_view()->chart()->plotArea();
    QWidget* viewport = pane->chart_view()->viewport();
    const QPoint start(static_cast<int>(area.center().x()), static_cast<int>(area.top()) + 5);
    const QPoint end = start + QPoint(static_cast<int>(area.width() * 0.01) + 1,
                                      static_cast<int>(area.height()) - 10);
    for (auto [type, at, buttons] : {std::tuple{QEvent::MouseButtonPress, start, Qt::LeftButton},
                                     std::tuple{QEvent::MouseMove, end, Qt::LeftButton},
                                     std::tuple{QEvent::MouseButtonRelease, end, Qt::NoButton}}) {
        QMouseEvent event(type, at, viewport->mapToGlobal(at),
                          type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, {});
        QApplication::sendEvent(viewport, &event);
    }
    const auto [from, to] = pane->visible_span();
    EXPECT_GT(from, at(290));
    EXPECT_LT(to, at(310));
    const auto drawn = pane->drawn_points("2:T1.CV1");
    const auto inside = std::count_if(drawn.begin(), drawn.end(), [&](const QPointF& p) {
        const auto time = Timestamp(std::chrono::milliseconds(static_cast<qint64>(p.x())));
        return time >= from && time <= to;
    });
    const auto stored = pane->store().points("2:T1.CV1");
    EXPECT_EQ(inside,
              std::count_if(stored.begin(), stored.end(),
                            [&](const TsPoint& p) { return p.time >= from && p.time <= to; }))
        << "every value inside the zoomed span is drawn";

    now_second = 650;
    pane->on_samples_arrived({sample("2:T1.CV1", 649, 1)});
    EXPECT_EQ(pane->visible_span().first, from);  // a zoomed view does not follow
    pane->reset_zoom();
    expect_following(*pane, 650, 600s);
}

TEST_F(Pane, ExportsTheVisibleSpanAndThePicture) {
    auto pane = open({{"2:T1.CV1", series({5, 6}, -10)}});  // before the window: not exported
    pane->on_samples_arrived({sample("2:T1.CV1", 599.5, 31.5)});
    QTemporaryDir folder;
    pane->export_csv(folder.filePath("trend.csv"));
    std::ifstream in(folder.filePath("trend.csv").toStdString());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              "time,tag,value,status\n2026-12-13T10:09:59.500Z,2:T1.CV1,31.5,0x00000000\n");

    pane->export_png(folder.filePath("trend.png"));
    const QImage image(folder.filePath("trend.png"), "PNG");
    EXPECT_EQ(image.size(), pane->chart_view()->size() * pane->chart_view()->devicePixelRatioF());
}

TEST_F(Pane, HistoryThatCannotBeReadIsShownAndLiveValuesStillCome) {
    TrendPane pane(
        {"2:T1.CV1"},
        []() -> std::unique_ptr<uaviewer::HistorySource> {
            throw uaviewer::HistoryUnavailable("database \"x\" holds no archive");
        },
        nullptr, [this] { return at(now_second); });
    ASSERT_TRUE(spin_until([&] { return pane.history_done(); }));
    EXPECT_EQ(pane.history_error(), "database \"x\" holds no archive");
    pane.on_samples_arrived({sample("2:T1.CV1", 599, 1)});
    EXPECT_EQ(pane.drawn_points("2:T1.CV1").size(), 1);
}

// --- the server's history -------------------------------------------------------------------

// A server of our own whose T1.CV1 keeps its history and whose T1.Plain keeps none.
class ServerHistory : public ::testing::Test {
  protected:
    void SetUp() override {
        opcua::ServerConfig config;
        config.port = 0;
        server = std::make_unique<opcua::Server>(config);
        server->add_namespace("urn:workbench:test");
        const opcua::NodeId folder(2, "T1");
        server->add_folder(opcua::NodeId(opcua::id::ObjectsFolder), folder, "T1");
        for (const opcua::NodeId& variable : {cv1, plain})
            server->add_variable(folder, variable, std::get<std::string>(variable.identifier),
                                 opcua::NodeId(opcua::id::Double), 0.0, false);
        server->set_historizing(cv1, 1000);
        server->start();
    }

    // CV1 holds 10 * i at second i, for i from 0 to 10; second 5 is uncertain, second 6 bad
    // without a value.
    void publish() {
        for (int i = 0; i <= 10; ++i) {
            const auto time = opcua::DateTime::from_unix_nanoseconds(
                std::chrono::nanoseconds(at(i).time_since_epoch()).count());
            const std::uint32_t status = i == 5 ? uncertain : i == 6 ? bad_no_communication : good;
            server->set_values(
                {{cv1, i == 6 ? opcua::Variant() : opcua::Variant(10.0 * i), status, time}});
        }
    }

    static constexpr std::uint32_t uncertain = 0x40000000;
    const opcua::NodeId cv1{2, "T1.CV1"}, plain{2, "T1.Plain"};
    std::unique_ptr<opcua::Server> server;
};

TEST_F(ServerHistory, ReadsBothEndsInTimeOrderWithTheirStatus) {
    publish();
    uaviewer::ServerHistory history(server->endpoint_url());
    const auto points = history.read("2:T1.CV1", at(2), at(8));
    ASSERT_EQ(points.size(), 7u);
    for (std::size_t k = 0; k < points.size(); ++k) {
        const int i = static_cast<int>(k) + 2;
        SCOPED_TRACE(i);
        EXPECT_EQ(points[k].time, at(i));
        EXPECT_EQ(points[k].status, i == 5 ? uncertain : i == 6 ? bad_no_communication : good);
        if (i == 6)
            EXPECT_TRUE(std::isnan(points[k].value));
        else
            EXPECT_EQ(points[k].value, 10.0 * i);
    }
    // A microsecond either side leaves the end out.
    EXPECT_EQ(history.read("2:T1.CV1", at(2) + 1us, at(8) - 1us).size(), 5u);
    EXPECT_TRUE(history.read("2:T1.CV1", at(8), at(2)).empty());
    // A node the server does not know has no past; one without history says so.
    EXPECT_TRUE(history.read("2:T1.Nowhere", at(0), at(10)).empty());
    try {
        history.read("2:T1.Plain", at(0), at(10));
        ADD_FAILURE() << "T1.Plain has no history";
    } catch (const uaviewer::HistoryUnavailable& error) {
        ADD_FAILURE() << "the whole server refused: " << error.what();
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()),
                  "the server keeps no history of it (BadHistoryOperationUnsupported)");
    }
    // A server gone while the source reads it ends the read for every tag.
    server->stop();
    EXPECT_THROW(history.read("2:T1.CV1", at(0), at(10)), uaviewer::HistoryUnavailable);
}

// Without an archive the window's trend reads the server: a tag without history and a server
// away are shown where the history's state is, and the other tags are back-filled all the same.
TEST_F(ServerHistory, PaneWithoutAnArchiveIsBackFilledFromTheServer) {
    publish();
    const auto clock = [] { return at(10); };
    TrendPane pane({"2:T1.Plain", "2:T1.CV1", "2:T1.Nowhere"},
                   uaviewer::history_for({}, server->endpoint_url()), nullptr, clock);
    ASSERT_TRUE(spin_until([&] { return pane.history_done(); }));
    EXPECT_EQ(pane.history_error(),
              "2:T1.Plain: the server keeps no history of it (BadHistoryOperationUnsupported)");
    EXPECT_EQ(pane.store().points("2:T1.CV1").size(), 11u);
    EXPECT_TRUE(pane.store().points("2:T1.Nowhere").empty());

    const std::string away = "opc.tcp://127.0.0.1:" + std::to_string(uaviewer::test::closed_port());
    TrendPane unreachable({"2:T1.CV1"}, uaviewer::history_for({}, away), nullptr, clock);
    ASSERT_TRUE(spin_until([&] { return unreachable.history_done(); }));
    EXPECT_TRUE(unreachable.history_error().startsWith(
        QString::fromStdString("server history at " + away + ": ")))
        << unreachable.history_error().toStdString();
    unreachable.on_samples_arrived({sample("2:T1.CV1", 9.5, 1)});
    EXPECT_EQ(unreachable.drawn_points("2:T1.CV1").size(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
