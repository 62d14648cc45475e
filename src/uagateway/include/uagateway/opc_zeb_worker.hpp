#pragma once
// OPCZEBWorker: the thread that owns the whole conversation with one OPC UA server. It opens a
// source, browses the readable variables directly below one parent node, subscribes them as one
// group, then polls the group once per period, announcing each node's latest value through
// data_changed. When a time-series database is configured, every value the server published since
// the previous pass is archived once, at the server's source time stamp and with its status.
// Writes from the window arrive through write_request.
//
// Threads: the object belongs to the thread that created it (the window's); run and cleanup
// execute on the worker thread, handle_write_request on the emitting thread. The data-hub library
// is safe for both at once; the worker's own state shared between them (handle_map, the released
// flag) is guarded by a mutex, so a write request never reaches a released library instance.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QMetaType>
#include <QString>
#include <QThread>
#include <QVariant>
#include <QVariantMap>
#include <QVector>

#include "uagateway/defaults.hpp"
#include "uagateway/ordered_map.hpp"
#include "zeb/zeb_library.hpp"

namespace uagateway {

// The time-series database settings: setting name to value, as the connection call takes them
// (host, port, user, password, dbname, autocommit). std::nullopt or an empty map: no archive.
using TsdbConfig = QVariantMap;

// One value of a node as the server published it: what a trend plots and a status display shows.
struct TagSample {
    QString node_id;     // "2:T1.CV1"
    double value = 0;    // NaN when the value carries no data or is not a number
    quint32 status = 0;  // the OPC UA status code
    // Milliseconds since 1970-01-01 UTC: the source time stamp, failing that the server time
    // stamp, failing both the time the worker took the value over.
    qint64 source_time_ms = 0;
};

// Where the worker stands with its server, for a status display.
enum class ConnectionState {
    connecting,    // opening the source, browsing and subscribing
    connected,     // subscribed, and the last poll pass found the connection up
    reconnecting,  // the connection broke; the source is reconnecting by itself
    failed,        // the attempt to open, browse or subscribe failed; see reason
};

struct ConnectionStatus {
    ConnectionState state = ConnectionState::connecting;
    QString reason;       // why the attempt failed (failed only)
    qint64 since_ms = 0;  // when this state began, milliseconds since 1970-01-01 UTC
};

class OPCZEBWorker : public QThread {
    Q_OBJECT

  public:
    // Poll passes the archive keeps while the database is away: one hour at the default period.
    static constexpr std::size_t default_archive_capacity = 3600;

    // archive_capacity: poll passes waiting for the database at most; beyond it the oldest go.
    explicit OPCZEBWorker(QString endpoint = default_endpoint,
                          int parent_namespace_index = default_namespace_index,
                          QString parent_node_name = class_default_parent_node,
                          int sub_interval = default_poll_period_ms, QObject* parent = nullptr,
                          std::optional<TsdbConfig> tsdb_cfg = std::nullopt,
                          std::size_t archive_capacity = default_archive_capacity);
    // Stops the poll loop and waits for the thread, so that a worker dropped while running
    // releases its resources instead of being destroyed under a live thread.
    ~OPCZEBWorker() override;

    // The whole conversation, on the worker thread: open, browse, subscribe, register the archive
    // targets, poll until stopped, hand the values published since the last pass to the archive,
    // clean up. Public so that a caller may also run it in place.
    void run() override;
    // Clears the poll-loop flag and returns at once; the loop ends at the top of its next pass.
    void stop();
    // Releases the group, the source, the library instance and the database connection.
    void cleanup();

    // The attributes of the conversation. handle_map is written by run and read by
    // handle_write_request; read it from another thread only after the worker has finished.
    QString endpoint;
    int parent_namespace_index;
    QString parent_node_name;
    int sub_interval;
    std::atomic<bool> _running{true};
    std::unique_ptr<zeb::ZEBLibrary> zeb;
    zeb::ZEB_HANDLE source = zeb::ZEB_INVALID_HANDLE;
    zeb::ZEB_HANDLE group = zeb::ZEB_INVALID_HANDLE;
    OrderedMap<zeb::ZEB_TAG_RECORD> tag_map;
    OrderedMap<zeb::ZEB_HANDLE> handle_map;
    std::optional<TsdbConfig> tsdb_cfg;
    // Milliseconds between a failed attempt to open, browse or subscribe and the next one; 0: the
    // first failure ends the thread. Set before start.
    int retry_interval = 0;

  signals:
    void node_discovered(const QString& node_id, const QString& display_name);
    void data_changed(const QString& node_id, const QString& value);
    void write_request(const QString& node_id, const QVariant& new_value);
    // Every value published since the previous pass, each node's in the order they came; once
    // per pass, and only when there are any.
    void samples_arrived(const QVector<uagateway::TagSample>& samples);
    // Each change of the connection state, emitted on the worker thread; none when the worker is
    // stopped before it runs.
    void connection_changed(const uagateway::ConnectionStatus& status);
    // A write request that did not reach the plant, on the thread that asked for it: reason is
    // the refusal line the worker prints, or the status the server or library answered with.
    void write_failed(const QString& node_id, const QString& reason);

  public slots:
    void handle_write_request(const QString& node_id_str, const QVariant& new_value);

  private:
    class Archive;  // the database connection, the tag ids and the passes waiting to be stored

    // Why an attempt failed: the line printed for it and the reason announced.
    struct AttemptFailure {
        const char* line;
        QString reason;
    };

    bool _connect_with_retries();
    std::optional<AttemptFailure> _open_and_subscribe();
    void _release_attempt();
    bool _wait_for_retry();
    void _announce_connection(ConnectionState state, QString reason = {});
    void _refuse_write(const QString& node_id_str, const QString& line, QString reason = {});
    void _open_archive();
    void _poll_loop();
    void _poll_pass(const std::vector<zeb::ZEB_HANDLE>& handles);
    void _archive_changes(const std::vector<zeb::ZEB_HANDLE>& handles);
    void _announce_samples(const std::vector<std::vector<zeb::ZEB_CHANGE>>& changes,
                           std::chrono::sys_time<std::chrono::microseconds> taken);

    std::mutex _wake_mutex;  // with _wake: a stop ends the wait for the next attempt at once
    std::condition_variable _wake;
    ConnectionState _connection = ConnectionState::connecting;  // worker thread only

    std::mutex _state_mutex;  // guards handle_map writes, _released and the write path
    bool _released = false;
    const std::size_t _archive_capacity;
    std::unique_ptr<Archive> _archive;
};

// The text a value is shown as: a real with the fewest digits that read back to it, positional
// with at least one digit after the point for decimal exponents -4 to 15 (1.0, 0.25) and in
// exponent form otherwise (1e-05, 1e+16); integers as plain digits; "True"/"False"; texts as they
// are; a value that carries no data as the name of its status ("BadNodeIdUnknown").
QString value_text(const zeb::ZEB_VALUE& element);

// The real a value stands for: reals unchanged, integers and truth values converted, texts read as
// a decimal real (exponent allowed) with blanks around it allowed. std::nullopt when it is not a
// number.
std::optional<double> to_real(const QVariant& value);
std::optional<double> to_real(const zeb::ZEB_VARIANT& value);

// The real a write request stands for: as to_real, and refused when it is not finite (nan, inf,
// or a magnitude beyond the range of a double such as 1e999), which no plant may be given.
std::optional<double> to_writable_real(const QVariant& value);

// The line that refuses a write request whose value is not a finite real.
QString conversion_failure_line(const QVariant& value);

}  // namespace uagateway

Q_DECLARE_METATYPE(uagateway::TagSample)
Q_DECLARE_METATYPE(uagateway::ConnectionStatus)
