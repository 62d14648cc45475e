#include "uagateway/opc_zeb_worker.hpp"

#include <chrono>
#include <exception>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
    connect(this, &OPCZEBWorker::write_request, this, &OPCZEBWorker::handle_write_request,
            Qt::AutoConnection);
    this->tsdb_cfg = std::move(tsdb_cfg);
}

OPCZEBWorker::~OPCZEBWorker() {
    stop();
    wait();
}

void OPCZEBWorker::stop() {
    _running = false;
}

void OPCZEBWorker::run() {
    try {
        if (_open_and_subscribe()) {
            _open_archive();
            _poll_loop();
        }
    } catch (const std::exception& e) {
        say(std::string("工作线程出错: ") + e.what());
    }
    // Also after a failure exit: the source and the library instance are released here, never
    // left open for the life of the process.
    cleanup();
}

// Opens the source, browses the readable variables below the parent node, announces them and
// subscribes them; false after one of the four failure messages.
bool OPCZEBWorker::_open_and_subscribe() {
    source = zeb->create_source(0, endpoint.toStdString(), sub_interval, 1);
    if (source == zeb::ZEB_INVALID_HANDLE) {
        say("创建 source 失败");
        return false;
    }
    auto [rst, root_items] =
        zeb->browse_source(source, 1000, static_cast<std::uint16_t>(parent_namespace_index),
                           parent_node_name.toStdString());
    if (rst < 0) {
        say("浏览 source 失败");
        return false;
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
    if (group == zeb::ZEB_INVALID_HANDLE) {
        say("创建 group 失败");
        return false;
    }
    auto [subscribe_rst, handles] = zeb->subscribe_group(group, tags);
    if (subscribe_rst < 0) {
        say("订阅 group 失败");
        return false;
    }
    std::lock_guard lock(_state_mutex);
    for (std::size_t i = 0; i < tag_map.size() && i < handles.size(); ++i)
        handle_map.set(tag_map.key_at(i), handles[i]);
    return true;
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
    if (rst < 0)
        return;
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

void OPCZEBWorker::handle_write_request(const QString& node_id_str, const QVariant& new_value) {
    // Held across the write: cleanup waits for a write in flight, and a request after cleanup
    // never reaches the released library instance.
    std::lock_guard lock(_state_mutex);
    if (_released) {
        say("写入失败，连接已释放: " + node_id_str);
        return;
    }
    const zeb::ZEB_HANDLE* handle = handle_map.find(node_id_str);
    if (handle == nullptr) {
        say("未知节点: " + node_id_str);
        return;
    }
    const auto value = to_writable_real(new_value);
    if (!value) {
        say(conversion_failure_line(new_value));
        return;
    }
    zeb->write_group_values(group, {*handle}, {*value});
}

}  // namespace uagateway
