#include "uaviewer/trend_pane.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <QAction>
#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <QtCharts/QLegendMarker>

#include "uaviewer/trend_export.hpp"

namespace uaviewer {

using namespace QtCharts;
using tsvault::Timestamp;
using tsvault::TsPoint;

namespace {

using namespace std::chrono_literals;

// How long after the first back-fill its last seconds are read again: a value the worker had
// handed to the window before the trend opened but not yet stored when history was read is in
// the archive by then.
constexpr auto seam_delay = 2s;
constexpr auto seam_span = 30s;

// Beyond this many points on the chart its lines are drawn thin and without antialiasing, which
// would cost more than a live update may take.
constexpr int antialiased_points = 20000;

qint64 to_ms(Timestamp time) {
    return std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

Timestamp from_ms(qint64 ms) {
    return Timestamp(std::chrono::milliseconds(ms));
}

// The part of the name after its namespace: the table's name for the tag.
QString shown_name(const QString& node_id) {
    const int colon = node_id.indexOf(QLatin1Char(':'));
    return colon < 0 ? node_id : node_id.mid(colon + 1);
}

// Colours that stay apart from each other on white and for the common colour blindnesses.
QColor line_colour(std::size_t index) {
    static const QColor colours[] = {QColor(0x00, 0x72, 0xB2), QColor(0xD5, 0x5E, 0x00),
                                     QColor(0x00, 0x9E, 0x73), QColor(0xCC, 0x79, 0xA7),
                                     QColor(0xE6, 0x9F, 0x00), QColor(0x56, 0xB4, 0xE9),
                                     QColor(0x00, 0x00, 0x00), QColor(0xF0, 0xE4, 0x42)};
    return colours[index % std::size(colours)];
}

// The chart view whose rubber band (left button) and zoom out (right button) tell the pane, once
// the button is released, that the user chose a span of their own.
class ZoomingChartView : public QChartView {
  public:
    ZoomingChartView(QChart* chart, QWidget* parent, std::function<void()> on_zoomed)
        : QChartView(chart, parent), _on_zoomed(std::move(on_zoomed)) {}

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        QChartView::mouseReleaseEvent(event);
        _on_zoomed();
    }

  private:
    std::function<void()> _on_zoomed;
};

Timestamp system_now() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
}

}  // namespace

const std::vector<std::pair<QString, std::chrono::seconds>>& TrendPane::time_windows() {
    static const std::vector<std::pair<QString, std::chrono::seconds>> windows{
        {QStringLiteral("1 min"), 60s},
        {QStringLiteral("10 min"), 600s},
        {QStringLiteral("1 h"), 3600s},
        {QStringLiteral("8 h"), 8 * 3600s}};
    return windows;
}

TrendPane::TrendPane(QStringList node_ids, HistoryFactory history, QWidget* parent,
                     std::function<Timestamp()> now)
    : QWidget(parent, Qt::Window),
      _store(std::move(node_ids)),
      _history(std::move(history)),
      _now(now ? std::move(now) : system_now),
      _chart(new QChart),
      _view(new ZoomingChartView(_chart, this, [this] { _on_user_zoom(); })),
      _time_axis(new QCategoryAxis),
      _value_axis(new QValueAxis) {
    QStringList names;
    for (const QString& node_id : _store.node_ids()) {
        names << shown_name(node_id);
    }
    setWindowTitle(QStringLiteral("Trend: ") + names.join(QStringLiteral(", ")));
    resize(900, 500);

    _time_axis->setTitleText(QStringLiteral("Time (local, %1)")
                                 .arg(QDateTime::currentDateTime().timeZoneAbbreviation()));
    _time_axis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    _value_axis->setTitleText(QStringLiteral("Value"));
    _chart->addAxis(_time_axis, Qt::AlignBottom);
    _chart->addAxis(_value_axis, Qt::AlignLeft);
    _chart->legend()->setAlignment(Qt::AlignBottom);
    _chart->setMargins(QMargins(4, 4, 4, 4));

    std::size_t index = 0;
    for (const QString& node_id : _store.node_ids()) {
        Line& line = _lines[node_id];
        line.colour = line_colour(index++);
        _piece(line, 0, shown_name(node_id));
    }

    _view->setRenderHint(QPainter::Antialiasing, _fine_lines);
    _view->setRubberBand(QChartView::RectangleRubberBand);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _build_toolbar(layout);
    layout->addWidget(_view);

    // The view follows the clock even while no value arrives, so a silent tag shows as silent.
    auto* follow = new QTimer(this);
    connect(follow, &QTimer::timeout, this, [this] {
        if (!_paused && !_zoomed) {
            _render();
        }
    });
    follow->start(1000);

    _opened_at = _now();
    _filled_from = _opened_at - _window;
    _start_backfill(_filled_from, _opened_at);
    _render();
}

TrendPane::~TrendPane() {
    // A read still running finishes on the pool with nobody waiting for it.
    for (QFutureWatcher<Backfill>* watcher : _backfills) {
        watcher->disconnect(this);
    }
}

void TrendPane::_build_toolbar(QVBoxLayout* layout) {
    auto* toolbar = new QToolBar(this);
    _window_choice = new QComboBox(toolbar);
    for (const auto& [label, span] : time_windows()) {
        _window_choice->addItem(label, static_cast<qlonglong>(span.count()));
    }
    _window_choice->setCurrentIndex(1);
    _window_choice->setToolTip(QStringLiteral("Time window"));
    connect(_window_choice, QOverload<int>::of(&QComboBox::activated), this, [this](int index) {
        set_time_window(std::chrono::seconds(_window_choice->itemData(index).toLongLong()));
    });
    toolbar->addWidget(_window_choice);

    _pause = toolbar->addAction(QStringLiteral("Pause"));
    _pause->setCheckable(true);
    _pause->setToolTip(QStringLiteral("Stop following the clock; values are still collected"));
    connect(_pause, &QAction::toggled, this, &TrendPane::set_paused);
    QAction* reset = toolbar->addAction(QStringLiteral("Reset zoom"));
    reset->setToolTip(QStringLiteral("Drag a rectangle on the chart to zoom"));
    connect(reset, &QAction::triggered, this, &TrendPane::reset_zoom);
    toolbar->addSeparator();
    connect(toolbar->addAction(QStringLiteral("Export CSV…")), &QAction::triggered, this,
            &TrendPane::_ask_export_csv);
    connect(toolbar->addAction(QStringLiteral("Save PNG…")), &QAction::triggered, this,
            &TrendPane::_ask_export_png);
    toolbar->addSeparator();
    _history_label = new QLabel(toolbar);
    toolbar->addWidget(_history_label);
    layout->addWidget(toolbar);
}

std::pair<Timestamp, Timestamp> TrendPane::visible_span() const {
    return _span;
}

QVector<QPointF> TrendPane::drawn_points(const QString& node_id) const {
    QVector<QPointF> points;
    const auto found = _lines.find(node_id);
    if (found != _lines.end()) {
        for (const QLineSeries* piece : found->second.pieces) {
            // A piece that continues the line starts with the point the one before ends with.
            const QVector<QPointF> more = piece->pointsVector();
            const bool joined =
                !points.isEmpty() && !more.isEmpty() && more.front() == points.back();
            points += joined ? more.mid(1) : more;
        }
    }
    return points;
}

void TrendPane::set_time_window(std::chrono::seconds window) {
    _window = window;
    for (int i = 0; i < _window_choice->count(); ++i) {
        if (_window_choice->itemData(i).toLongLong() == window.count()) {
            _window_choice->setCurrentIndex(i);
        }
    }
    if (_paused && !_zoomed) {
        _span.first = _span.second - _window;
    }
    const Timestamp wanted_from = (_paused ? _span.second : _now()) - _window;
    if (wanted_from < _filled_from) {
        _start_backfill(wanted_from, _filled_from);
        _filled_from = wanted_from;
    }
    _unzoom();
    _render();
}

void TrendPane::_unzoom() {
    _zoomed = false;
    _values_zoomed = false;
    _value_range = {};
}

void TrendPane::set_paused(bool paused) {
    _paused = paused;
    if (_pause->isChecked() != paused) {
        _pause->setChecked(paused);
    }
    _render();
}

bool TrendPane::paused() const {
    return _paused;
}

void TrendPane::reset_zoom() {
    _unzoom();
    _render();
}

void TrendPane::on_samples_arrived(const QVector<uagateway::TagSample>& samples) {
    if (_store.add_live(samples) && !_paused && !_zoomed) {
        _render();
    }
}

void TrendPane::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _render();
}

void TrendPane::_start_backfill(Timestamp from, Timestamp to) {
    auto* watcher = new QFutureWatcher<Backfill>(this);
    connect(watcher, &QFutureWatcher<Backfill>::finished, this,
            [this, watcher] { _on_backfill_finished(watcher); });
    _backfills.push_back(watcher);
    watcher->setFuture(start_backfill(_history, _store.node_ids(), from, to));
    _show_history_state();
}

void TrendPane::_on_backfill_finished(QFutureWatcher<Backfill>* watcher) {
    const Backfill result = watcher->result();
    _backfills.erase(std::find(_backfills.begin(), _backfills.end(), watcher));
    watcher->deleteLater();
    for (std::size_t i = 0; i < result.points.size(); ++i) {
        _store.merge(result.node_ids[static_cast<int>(i)], result.points[i]);
        _history_values += result.points[i].size();
    }
    if (!result.error.isEmpty()) {
        _history_error = result.error;
    }
    if (_seam_pending && result.to == _opened_at) {
        if (result.error.isEmpty()) {
            QTimer::singleShot(seam_delay, this, [this] {
                _seam_pending = false;
                _start_backfill(_opened_at - seam_span, _now());
            });
        } else {
            _seam_pending = false;
        }
    }
    _render();
    _show_history_state();
    if (history_done()) {
        emit history_finished();
    }
}

void TrendPane::_show_history_state() {
    if (!history_done()) {
        _history_label->setText(QStringLiteral("History: reading…"));
    } else if (!_history_error.isEmpty()) {
        _history_label->setText(QStringLiteral("History: ") + _history_error);
    } else {
        _history_label->setText(QStringLiteral("History: %1 values").arg(_history_values));
    }
}

void TrendPane::_render() {
    const int columns = std::max(100, static_cast<int>(_chart->plotArea().width()));
    if (!_zoomed && !_paused) {
        // Following the clock, the span ends on a column boundary counted from 1970: a value
        // stays in its column from one update to the next, so the lines left of the newest
        // column stay as they are and only the newest column is drawn again.
        const auto column =
            std::max(std::chrono::microseconds(1), std::chrono::microseconds(_window) / columns);
        const auto now = _now().time_since_epoch();
        const Timestamp end((now / column + (now % column != decltype(now)::zero() ? 1 : 0)) *
                            column);
        _span = {end - column * columns, end};
    }
    const auto [from, to] = _span;
    double lowest = std::numeric_limits<double>::infinity();
    double highest = -lowest;
    std::map<QString, std::vector<QVector<QPointF>>> drawn;
    for (auto& [node_id, line] : _lines) {
        drawn[node_id] = _line_pieces(line, node_id, from, to, columns, lowest, highest);
    }
    const auto axis_from = static_cast<double>(to_ms(from));
    const auto axis_to = static_cast<double>(to_ms(to));
    const bool time_moves = _time_axis->min() != axis_from || _time_axis->max() != axis_to;
    std::optional<std::pair<double, double>> values_to;
    if (!_values_zoomed) {
        if (lowest > highest) {
            lowest = 0;
            highest = 1;
        }
        const double margin = lowest == highest ? 1.0 : (highest - lowest) * 0.05;
        const std::pair<double, double> wanted{lowest - margin, highest + margin};
        if (wanted != _value_range) {
            values_to = wanted;
        }
    }
    _set_pen_for(drawn);
    // The lines first, then the axes. When the time axis moves, each line is laid out only once,
    // by that move: Qt Charts lays a line out again on every change of its points and of its
    // axes, and with 20 lines of thousands of points each layout costs milliseconds. (The value
    // axis may end where it was after rounding to nice numbers, so it is not relied on.)
    _replace_points(drawn, time_moves);
    if (time_moves) {
        _time_axis->setRange(axis_from, axis_to);
        _label_times(to_ms(from), to_ms(to));
    }
    if (values_to) {
        _value_range = *values_to;
        _value_axis->setRange(values_to->first, values_to->second);
        _value_axis->applyNiceNumbers();  // ticks on round values
    }
}

void TrendPane::_set_pen_for(const std::map<QString, std::vector<QVector<QPointF>>>& drawn) {
    // Smooth lines where they are cheap; a chart full of points is drawn faster without.
    int points = 0;
    for (const auto& [node_id, pieces] : drawn) {
        for (const QVector<QPointF>& piece : pieces) {
            points += piece.size();
        }
    }
    const bool fine = points <= antialiased_points;
    if (fine != _fine_lines) {
        _fine_lines = fine;
        _view->setRenderHint(QPainter::Antialiasing, fine);
        for (auto& [node_id, line] : _lines) {
            for (QLineSeries* piece : line.pieces) {
                piece->setPen(_line_pen(line.colour));
            }
        }
    }
}

void TrendPane::_replace_points(const std::map<QString, std::vector<QVector<QPointF>>>& drawn,
                                bool axes_move) {
    for (auto& [node_id, line] : _lines) {
        const std::vector<QVector<QPointF>>& pieces = drawn.at(node_id);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            QLineSeries* series = _piece(line, i, shown_name(node_id));
            if (series->pointsVector() == pieces[i]) {
                continue;
            }
            // Silently only where the axes' change lays the line out after: a line the chart
            // sees empty is skipped by that layout.
            const bool quietly = axes_move && series->count() > 0 && !pieces[i].isEmpty();
            const bool was_blocked = series->blockSignals(quietly);
            series->replace(pieces[i]);
            series->blockSignals(was_blocked);
        }
        for (std::size_t i = pieces.size(); i < line.pieces.size(); ++i) {
            if (line.pieces[i]->count() > 0) {
                line.pieces[i]->clear();
            }
        }
    }
}

std::vector<QVector<QPointF>> TrendPane::_line_pieces(Line& line, const QString& node_id,
                                                      Timestamp from, Timestamp to, int columns,
                                                      double& lowest, double& highest) {
    // Columns on absolute time: [k*width, (k+1)*width). While following they fall on the span's
    // pixel columns exactly; a zoomed span may cut its outer columns.
    const auto width = std::max(std::chrono::microseconds(1), (to - from) / std::max(1, columns));
    const auto floor_div = [](std::int64_t at, std::int64_t by) {
        return at / by - (at % by < 0 ? 1 : 0);
    };
    const std::int64_t first = floor_div(from.time_since_epoch().count(), width.count());
    const std::int64_t end = -floor_div(-to.time_since_epoch().count(), width.count());
    line.columns.update(_store.points(node_id), _store.revision(), width, first,
                        std::max<std::int64_t>(1, end - first));
    // The columns before the newest are laid out once and kept while they stay as they are; the
    // newest column is a piece of its own, so a live update gives new points to that piece only.
    Line::Settled& settled = line.settled;
    const auto key = std::make_tuple(line.columns.settled_revision(), from, to);
    if (settled.key != key) {
        settled.key = key;
        settled.pieces.clear();
        settled.last.reset();
        settled.lowest = std::numeric_limits<double>::infinity();
        settled.highest = -settled.lowest;
        _append_picks(line.columns.settled_picks(), from, to, false, settled.last, settled.pieces,
                      settled.lowest, settled.highest);
    }
    std::vector<QVector<QPointF>> pieces = settled.pieces;
    std::optional<TsPoint> last = settled.last;
    lowest = std::min(lowest, settled.lowest);
    highest = std::max(highest, settled.highest);
    _append_picks(line.columns.newest_picks(), from, to, true, last, pieces, lowest, highest);
    return pieces;
}

void TrendPane::_append_picks(const std::vector<LineColumns::Pick>& picks, Timestamp from,
                              Timestamp to, bool starts_new_piece, std::optional<TsPoint>& last,
                              std::vector<QVector<QPointF>>& pieces, double& lowest,
                              double& highest) {
    const auto at = [](const TsPoint& point) {
        return QPointF(static_cast<double>(to_ms(point.time)), point.value);
    };
    bool new_piece = starts_new_piece;
    for (const LineColumns::Pick& pick : picks) {
        if (pick.starts_piece || new_piece || pieces.empty()) {
            pieces.emplace_back();
            if (!pick.starts_piece && last) {
                pieces.back().append(at(*last));
            }
            new_piece = false;
        }
        pieces.back().append(at(pick.point));
        if (pick.point.time >= from && pick.point.time <= to) {
            lowest = std::min(lowest, pick.point.value);
            highest = std::max(highest, pick.point.value);
        }
        last = pick.point;
    }
}

QLineSeries* TrendPane::_piece(Line& line, std::size_t index, const QString& name) {
    while (line.pieces.size() <= index) {
        auto* piece = new QLineSeries;
        piece->setName(name);
        piece->setPen(_line_pen(line.colour));
        _chart->addSeries(piece);
        piece->attachAxis(_time_axis);
        piece->attachAxis(_value_axis);
        // The legend names each tag once, by its first piece.
        if (!line.pieces.empty()) {
            for (QLegendMarker* marker : _chart->legend()->markers(piece)) {
                marker->setVisible(false);
            }
        }
        line.pieces.push_back(piece);
    }
    return line.pieces[index];
}

QPen TrendPane::_line_pen(const QColor& colour) const {
    // A one-pixel line takes the painter's fast path; a wider one is outlined first.
    QPen pen(colour);
    pen.setWidthF(_fine_lines ? 1.8 : 1.0);
    pen.setCosmetic(!_fine_lines);
    return pen;
}

void TrendPane::_label_times(qint64 from_ms, qint64 to_ms) {
    // Ticks on round local times, at most nine across the span: 10:05:00, 10:10:00, ...
    static constexpr qint64 steps_s[] = {1,   2,   5,    10,   15,   30,    60,    120,   300,
                                         600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
    const qint64 span_ms = std::max<qint64>(1, to_ms - from_ms);
    qint64 step_ms = steps_s[std::size(steps_s) - 1] * 1000;
    for (const qint64 step_s : steps_s) {
        if (span_ms / (step_s * 1000) <= 8) {
            step_ms = step_s * 1000;
            break;
        }
    }
    const QString format = step_ms < 60'000 ? QStringLiteral("HH:mm:ss") : QStringLiteral("HH:mm");
    const qint64 offset_ms =
        static_cast<qint64>(QDateTime::fromMSecsSinceEpoch(from_ms).offsetFromUtc()) * 1000;
    for (const QString& label : _time_axis->categoriesLabels()) {
        _time_axis->remove(label);
    }
    _time_axis->setStartValue(static_cast<double>(from_ms));
    const qint64 local_from = from_ms + offset_ms;
    qint64 tick = (local_from / step_ms + (local_from % step_ms > 0 ? 1 : 0)) * step_ms - offset_ms;
    for (; tick <= to_ms; tick += step_ms) {
        _time_axis->append(QDateTime::fromMSecsSinceEpoch(tick).toString(format),
                           static_cast<double>(tick));
    }
}

void TrendPane::_on_user_zoom() {
    const std::pair<Timestamp, Timestamp> chosen{
        from_ms(static_cast<qint64>(std::llround(_time_axis->min()))),
        from_ms(static_cast<qint64>(std::llround(_time_axis->max())))};
    if (chosen == std::make_pair(from_ms(to_ms(_span.first)), from_ms(to_ms(_span.second)))) {
        return;  // a click that zoomed nothing
    }
    // The rubber band chose the values too: they stay as it set them.
    _values_zoomed = true;
    _zoomed = true;
    _span = chosen;
    _render();
}

void TrendPane::zoom_to(Timestamp from, Timestamp to) {
    // Held until reset, and drawn afresh at the detail of the narrower span.
    _zoomed = true;
    _values_zoomed = false;
    _value_range = {};
    _span = {from, to};
    _render();
}

void TrendPane::export_csv(const QString& file) const {
    write_trend_csv(_store, _span.first, _span.second, file);
}

void TrendPane::export_png(const QString& file) {
    write_png(*_view, file);
}

void TrendPane::_ask_export_csv() {
    const QString file = QFileDialog::getSaveFileName(this, QStringLiteral("Export CSV"), {},
                                                      QStringLiteral("CSV files (*.csv)"));
    if (file.isEmpty()) {
        return;
    }
    try {
        export_csv(file);
    } catch (const std::exception& error) {
        QMessageBox::warning(this, QStringLiteral("Export CSV"), QString::fromUtf8(error.what()));
    }
}

void TrendPane::_ask_export_png() {
    const QString file = QFileDialog::getSaveFileName(this, QStringLiteral("Save PNG"), {},
                                                      QStringLiteral("PNG images (*.png)"));
    if (file.isEmpty()) {
        return;
    }
    try {
        export_png(file);
    } catch (const std::exception& error) {
        QMessageBox::warning(this, QStringLiteral("Save PNG"), QString::fromUtf8(error.what()));
    }
}

}  // namespace uaviewer
