#pragma once
// A trend of some of the window's tags: one line per tag against time, live, over a chosen time
// window, with pause and zoom, back-filled from history when it opens.
//
// Times on the axis are the computer's local time (the zone is named in the axis title); the CSV
// export is in UTC. A value whose status is not Good, or that is no number, is not drawn: the line
// has a gap there.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include <QFutureWatcher>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QWidget>
#include <QtCharts/QCategoryAxis>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>

#include "uaviewer/history_backfill.hpp"
#include "uaviewer/trend_columns.hpp"
#include "uaviewer/trend_store.hpp"

class QAction;
class QComboBox;
class QLabel;
class QVBoxLayout;

namespace uaviewer {

class TrendPane : public QWidget {
    Q_OBJECT

  public:
    // The time windows to choose from, the first shown when the pane opens being 10 min.
    static const std::vector<std::pair<QString, std::chrono::seconds>>& time_windows();

    // node_ids: the tags to trend ("2:T1.CV1"). history: where the past comes from, or empty.
    // now: the clock the view follows (the system clock unless a test sets one).
    TrendPane(QStringList node_ids, HistoryFactory history, QWidget* parent = nullptr,
              std::function<tsvault::Timestamp()> now = {});
    ~TrendPane() override;

    const TrendStore& store() const { return _store; }
    QtCharts::QChartView* chart_view() const { return _view; }
    // The span on the time axis.
    std::pair<tsvault::Timestamp, tsvault::Timestamp> visible_span() const;
    // The points drawn for a tag, all its line pieces one after the other, in time order.
    QVector<QPointF> drawn_points(const QString& node_id) const;
    // Whether every back-fill started so far has finished, and what went wrong in them.
    bool history_done() const { return _backfills.empty() && !_seam_pending; }
    QString history_error() const { return _history_error; }

    void set_time_window(std::chrono::seconds window);
    void set_paused(bool paused);
    bool paused() const;
    // Shows from..to and holds it there, as a rubber band does, until reset_zoom.
    void zoom_to(tsvault::Timestamp from, tsvault::Timestamp to);
    void reset_zoom();

    // The visible span of the trended tags as CSV, and the chart as PNG; throw on failure.
    void export_csv(const QString& file) const;
    void export_png(const QString& file);

  signals:
    void history_finished();

  public slots:
    void on_samples_arrived(const QVector<uagateway::TagSample>& samples);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    struct Line {
        QColor colour;
        std::vector<QtCharts::QLineSeries*> pieces;  // one per run of Good values
        LineColumns columns;
        // The pieces left of the newest column as last drawn, and what they were drawn from.
        struct Settled {
            std::tuple<std::size_t, tsvault::Timestamp, tsvault::Timestamp> key{};
            std::vector<QVector<QPointF>> pieces;
            double lowest = 0, highest = 0;
            std::optional<tsvault::TsPoint> last;
        } settled;
    };

    void _build_toolbar(QVBoxLayout* layout);
    void _start_backfill(tsvault::Timestamp from, tsvault::Timestamp to);
    void _on_backfill_finished(QFutureWatcher<Backfill>* watcher);
    void _render();
    // A tag's line in the span as pieces: one per run of Good values, the newest column apart.
    std::vector<QVector<QPointF>> _line_pieces(Line& line, const QString& node_id,
                                               tsvault::Timestamp from, tsvault::Timestamp to,
                                               int columns, double& lowest, double& highest);
    // Appends picks to a line's pieces: a new piece where the line is broken, and at the first
    // pick if starts_new_piece; the point before (last) joins such a piece unless the line is
    // broken there.
    static void _append_picks(const std::vector<LineColumns::Pick>& picks, tsvault::Timestamp from,
                              tsvault::Timestamp to, bool starts_new_piece,
                              std::optional<tsvault::TsPoint>& last,
                              std::vector<QVector<QPointF>>& pieces, double& lowest,
                              double& highest);
    // Thin lines without antialiasing once the chart holds many points.
    void _set_pen_for(const std::map<QString, std::vector<QVector<QPointF>>>& drawn);
    // Gives each line's pieces their new points; axes_move: the axes change right after.
    void _replace_points(const std::map<QString, std::vector<QVector<QPointF>>>& drawn,
                         bool axes_move);
    QtCharts::QLineSeries* _piece(Line& line, std::size_t index, const QString& name);
    void _on_user_zoom();
    void _label_times(qint64 from_ms, qint64 to_ms);
    void _unzoom();
    QPen _line_pen(const QColor& colour) const;
    void _show_history_state();
    void _ask_export_csv();
    void _ask_export_png();

    TrendStore _store;
    HistoryFactory _history;
    std::function<tsvault::Timestamp()> _now;
    std::chrono::seconds _window{600};
    tsvault::Timestamp _opened_at{};
    tsvault::Timestamp _filled_from{};  // history has been asked for from here on
    bool _paused = false;
    bool _zoomed = false;         // the time span is the user's
    bool _values_zoomed = false;  // and so is the value span
    bool _fine_lines = true;      // antialiased and wider: while the chart holds few points
    bool _seam_pending = true;    // the first back-fill's last seconds are to be read again
    std::pair<tsvault::Timestamp, tsvault::Timestamp> _span{};
    std::pair<double, double> _value_range{};  // the values the value axis was last fitted to
    std::map<QString, Line> _lines;
    std::vector<QFutureWatcher<Backfill>*> _backfills;
    QString _history_error;
    std::size_t _history_values = 0;

    QtCharts::QChart* _chart;
    QtCharts::QChartView* _view;
    QtCharts::QCategoryAxis* _time_axis;  // milliseconds since 1970, labelled as local times
    QtCharts::QValueAxis* _value_axis;
    QComboBox* _window_choice = nullptr;
    QAction* _pause = nullptr;
    QLabel* _history_label = nullptr;
};

}  // namespace uaviewer
