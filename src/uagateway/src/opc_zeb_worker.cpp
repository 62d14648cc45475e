#include "uagateway/opc_zeb_worker.hpp"

#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QDateTime>

#include "archive.hpp"
#include "say.hpp"

namespace uagateway {

OPCZEBWorker::OPCZEBWorker(QString endpoint, int parent_namespace_index, QString parent_node_name,
                           int sub_interval, QObject* parent, std::optional<TsdbConfig> tsdb_cfg,
                           std::size_t archive_capacity)
    : QThread(parent),
      endpoint(std::move(endpoint)),
      parent_namespace_index(parent_namespace_index),
      parent_node_name(std::move(parent_node_name)),
      sub_interval(sub_interval),
      zeb(std::make_unique<zeb::ZEBLibrary>()),
      _archive_capacity(archive_capacity) {
    zeb->set_log_level(zeb::ZEB_LOG_LEVEL::ZEB_LOG_LEVEL_WARN);
    // The samples cross to the window's thread through a queued connection.
    qRegisterMetaType<TagSample>();
    qRegisterMetaType<QVector<TagSample>>();
    qRegisterMetaType<ConnectionStatus>();
    connect(this, &OPCZEBWorker::write_request, this, &OPCZEBWorker::handle_write_request,
            Qt::AutoConnection);
    this->tsdb_cfg = std::move(tsdb_cfg);
}

OPCZEBWorker::~OPCZEBWorker() {
    stop();
    wait();
}

void OPCZEBWorker::stop() {
    {
        std::lock_guard lock(_wake_mutex);
        _running = false;
    }
    _wake.notify_all();
}

void OPCZEBWorker::run() {
    try {
        if (_connect_with_retries()) {
            _open_archive();
            _poll_loop();
        }
    } catch (const std::exception& e) {
        say(std::string("工作线程出错: ") + e.what());
        _announce_connection(ConnectionState::failed, QString::fromUtf8(e.what()));
    }
    // Also after a failure exit: the source and the library instance are released here, never
    // left open for the life of the process.
    cleanup();
}

namespace {

qint64 now_ms() {
    return QDateTime::currentMSecsSinceEpoch();
}

}  // namespace

void OPCZEBWorker::_announce_connection(ConnectionState state, QString reason) {
    _connection = state;
    emit connection_changed({.state = state, .reason = std::move(reason), .since_ms = now_ms()});
}

// Attempts until the group is subscribed (true), or until stopped or, without a retry interval,
// after the first failure (false). A failure is printed when it differs from the previous one, so
// that a server that stays away does not fill the terminal.
bool OPCZEBWorker::_connect_with_retries() {
    const char* last_line = nullptr;
    while (_running) {
        _announce_connection(ConnectionState::connecting);
        const auto failure = _open_and_subscribe();
        if (!failure) {
            _announce_connection(ConnectionState::connected);
            return true;
        }
        if (last_line == nullptr || std::strcmp(last_line, failure->line) != 0)
            say(failure->line);
        last_line = failure->line;
        _announce_connection(ConnectionState::failed, failure->reason);
        if (retry_interval <= 0)
            return false;
        _release_attempt();
        if (!_wait_for_retry())
            return false;
    }
    return false;
}

// Gives back what a failed attempt opened, so that the next one starts afresh.
void OPCZEBWorker::_release_attempt() {
    std::lock_guard lock(_state_mutex);
    if (group != zeb::ZEB_INVALID_HANDLE)
        zeb->destroy_group(group);
    if (source != zeb::ZEB_INVALID_HANDLE)
        zeb->destroy_source(source);
    group = source = zeb::ZEB_INVALID_HANDLE;
    tag_map.clear();
    handle_map.clear();
}

// Sleeps for the retry interval; false when stopped meanwhile, at once.
bool OPCZEBWorker::_wait_for_retry() {
    std::unique_lock lock(_wake_mutex);
    return !_wake.wait_for(lock, std::chrono::milliseconds(retry_interval),
                           [this] { return !_running; });
}

// Opens the source, browses the readable variables below the parent node, announces them and
// subscribes them; why not when one of the four steps failed.
std::optional<OPCZEBWorker::AttemptFailure> OPCZEBWorker::_open_and_subscribe() {
    source = zeb->create_source(0, endpoint.toStdString(), sub_interval, 1);
    if (source == zeb::ZEB_INVALID_HANDLE)
        return AttemptFailure{"创建 source 失败", "cannot reach " + endpoint};
    const QString parent_id = QString::number(parent_namespace_index) + ':' + parent_node_name;
    auto [rst, root_items] =
        zeb->browse_source(source, 1000, static_cast<std::uint16_t>(parent_namespace_index),
                           parent_node_name.toStdString());
    if (rst < 0) {
        return AttemptFailure{"浏览 source 失败",
                              rst == zeb::ZEB_ERR_NOT_CONNECTED
                                  ? "connection lost while browsing " + parent_id
                                  : "cannot browse node " + parent_id};
    }

    std::vector<zeb::ZEB_TAG_RECORD> tags;
    for (const auto& item : root_items) {
        if (item.node_type != zeb::ZEB_NODETYPE::ZEB_NODETYPE_VARIABLE || !item.is_readable)
            continue;
        zeb::ZEB_TAG_RECORD record{.data_type = zeb::value(item.data_type),
                                   .namespace_index = item.namespace_index,
                                   .tag_name = item.node_name};
        const QString node_id_str =
            QString::number(item.namespace_index) + ':' + QString::fromStdString(item.node_name);
        tag_map.set(node_id_str, record);
        tags.push_back(std::move(record));
        emit node_discovered(node_id_str, QString::fromStdString(item.display_name));
    }

    group = zeb->create_group(source, "G1");
    if (group == zeb::ZEB_INVALID_HANDLE)
        return AttemptFailure{"创建 group 失败", "cannot create group G1 on " + endpoint};
    auto [subscribe_rst, handles] = zeb->subscribe_group(group, tags);
    if (subscribe_rst < 0) {
        return AttemptFailure{"订阅 group 失败",
                              "cannot subscribe the variables below " + parent_id};
    }
    std::lock_guard lock(_state_mutex);
    for (std::size_t i = 0; i < tag_map.size() && i < handles.size(); ++i)
        handle_map.set(tag_map.key_at(i), handles[i]);
    return std::nullopt;
}

// Connects the archive when settings are given. Settings that cannot be used leave the worker
// without an archive, with one line; a database that cannot be reached is retried by the archive.
void OPCZEBWorker::_open_archive() {
    if (!tsdb_cfg || tsdb_cfg->isEmpty())
        return;
    tsvault::ConnSettings settings;
    try {
        settings = conn_settings(*tsdb_cfg);
    } catch (const std::invalid_argument& e) {
        say(std::string("时序库配置无效: ") + e.what());
        return;
    }
    std::vector<std::string> node_ids;
    for (const auto& [node_id_str, record] : tag_map)
        node_ids.push_back(node_id_str.toStdString());
    _archive = std::make_unique<Archive>(std::move(settings), endpoint.toStdString(),
                                         std::move(node_ids), _archive_capacity);
    _archive->start();
}

void OPCZEBWorker::_poll_loop() {
    std::vector<zeb::ZEB_HANDLE> handles;
    handles.reserve(handle_map.size());
    for (const auto& [node_id_str, handle] : handle_map)
        handles.push_back(handle);
    const std::chrono::duration<double> period(sub_interval / 1000.0);
    while (_running) {
        const auto start = std::chrono::steady_clock::now();
        _poll_pass(handles);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed < period)
            std::this_thread::sleep_for(period - elapsed);
    }
    // What arrived during the last sleep is archived too.
    _archive_changes(handles);
}

void OPCZEBWorker::_poll_pass(const std::vector<zeb::ZEB_HANDLE>& handles) {
    // Values keep arriving while a read fails (the connection is down): those that came before
    // are archived all the same.
    _archive_changes(handles);
    auto [rst, values] = zeb->read_group_values(group, handles);
    // The source reconnects by itself; the state says so until a read succeeds again.
    if (rst == zeb::ZEB_ERR_NOT_CONNECTED && _connection != ConnectionState::reconnecting)
        _announce_connection(ConnectionState::reconnecting);
    if (rst < 0)
        return;
    if (_connection != ConnectionState::connected)
        _announce_connection(ConnectionState::connected);
    const std::size_t count = std::min(handle_map.size(), values.size());
    for (std::size_t i = 0; i < count; ++i)
        emit data_changed(handle_map.key_at(i), value_text(values[i]));
}

namespace {

// The time a value is archived under: the server's source time stamp; failing that its server
// time stamp, and failing both the time it was taken over.
tsvault::Timestamp archive_time(const zeb::ZEB_CHANGE& change, tsvault::Timestamp taken) {
    const auto stamp = change.source_time ? change.source_time : change.server_time;
    if (!stamp)
        return taken;
    return std::chrono::floor<tsvault::Timestamp::duration>(*stamp);
}

// The real a published value stands for; NaN when it carries no data (a bad status), std::nullopt
// when it is not a number.
std::optional<double> sample_value(const zeb::ZEB_CHANGE& change) {
    if (std::holds_alternative<std::monostate>(change.value))
        return std::numeric_limits<double>::quiet_NaN();
    return to_real(change.value);
}

}  // namespace

void OPCZEBWorker::_announce_samples(const std::vector<std::vector<zeb::ZEB_CHANGE>>& changes,
                                     tsvault::Timestamp taken) {
    QVector<TagSample> samples;
    for (std::size_t i = 0; i < changes.size() && i < handle_map.size(); ++i) {
        for (const auto& change : changes[i]) {
            const auto time = archive_time(change, taken);
            samples.push_back(
                {.node_id = handle_map.key_at(i),
                 .value = sample_value(change).value_or(std::numeric_limits<double>::quiet_NaN()),
                 .status = change.status,
                 .source_time_ms =
                     std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch())
                         .count()});
        }
    }
    if (!samples.isEmpty())
        emit samples_arrived(samples);
}

// Announces every value published since the previous call and hands it to the archive, each with
// its own time and status. A value that carries no data (a bad status) is kept as NaN with that
// status; one that is not a number is reported once and skipped.
void OPCZEBWorker::_archive_changes(const std::vector<zeb::ZEB_HANDLE>& handles) {
    auto [rst, changes] = zeb->take_group_changes(group, handles);
    if (rst < 0)
        return;
    const auto taken = tsvault::current_time();
    _announce_samples(changes, taken);
    if (!_archive)
        return;
    ArchivePass pass;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        for (const auto& change : changes[i]) {
            std::optional<double> real = sample_value(change);
            if (!real) {
                _archive->report_unconvertible(
                    i, handle_map.key_at(i).toStdString(),
                    value_text({change.value, change.status}).toStdString());
                continue;
            }
            pass.values.push_back({.position = static_cast<std::uint32_t>(i),
                                   .time = archive_time(change, taken),
                                   .value = *real,
                                   .status = change.status});
        }
    }
    if (!pass.values.empty())
        _archive->add_pass(std::move(pass));
}

void OPCZEBWorker::cleanup() {
    {
        std::lock_guard lock(_state_mutex);
        if (_released)
            return;
        _released = true;
        if (group != zeb::ZEB_INVALID_HANDLE)
            zeb->destroy_group(group);
        if (source != zeb::ZEB_INVALID_HANDLE)
            zeb->destroy_source(source);
        zeb->destroy();
    }
    if (_archive)
        _archive->close();
}

void OPCZEBWorker::_refuse_write(const QString& node_id_str, const QString& line, QString reason) {
    if (!line.isEmpty())
        say(line);
    emit write_failed(node_id_str, reason.isEmpty() ? line : reason);
}

void OPCZEBWorker::handle_write_request(const QString& node_id_str, const QVariant& new_value) {
    // Held across the write: cleanup waits for a write in flight, and a request after cleanup
    // never reaches the released library instance.
    std::unique_lock lock(_state_mutex);
    if (_released) {
        lock.unlock();
        _refuse_write(node_id_str, "写入失败，连接已释放: " + node_id_str);
        return;
    }
    const zeb::ZEB_HANDLE* handle = handle_map.find(node_id_str);
    if (handle == nullptr) {
        lock.unlock();
        _refuse_write(node_id_str, "未知节点: " + node_id_str);
        return;
    }
    const auto value = to_writable_real(new_value);
    if (!value) {
        lock.unlock();
        _refuse_write(node_id_str, conversion_failure_line(new_value));
        return;
    }
    const auto [rst, statuses] = zeb->write_group_values(group, {*handle}, {*value});
    lock.unlock();
    // Not printed: the terminal never reported these. The window shows them.
    if (rst < 0 && !statuses.empty() && statuses[0] != 0) {
        _refuse_write(node_id_str, {},
                      "refused: " + QString::fromStdString(zeb::status_name(statuses.at(0))));
    } else if (rst < 0) {
        _refuse_write(node_id_str, {},
                      rst == zeb::ZEB_ERR_NOT_CONNECTED ? QStringLiteral("not sent: not connected")
                                                        : QStringLiteral("not sent"));
    }
}

}  // namespace uagateway
