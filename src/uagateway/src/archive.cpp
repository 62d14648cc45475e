/*
 * Stores the worker's poll passes in the time-series database, and builds the connection settings
 * it uses from the worker's settings map. start connects once on the caller's thread, registering
 * the endpoint's source and each node's tag, then starts _writer. _writer takes the passes that
 * add_pass queues and stores them through _write. When the database is away, _writer waits until
 * _next_attempt and calls _attempt_connect again, which registers only what is still missing. Tag
 * ids are kept by node position and read under _mutex by the poll loop through tag_id and
 * report_unconvertible; close stops and joins the writer.
 */
#include "archive.hpp"

#include <stdexcept>
#include <utility>

#include "say.hpp"
#include "tsvault/source.hpp"
#include "tsvault/tag.hpp"
#include "tsvault/tsdata.hpp"
#include "uagateway/tsdb_source.hpp"

namespace uagateway {

std::optional<std::int64_t> _tsdb_ensure_source(tsvault::Connection& tsdb_conn,
                                                const std::string& opc_schema) {
    tsvault::SourceInfo record;
    record.source_name = "tarvo";
    record.endpoint = opc_schema;
    record.status = tsvault::SourceStatus::ACTIVE;
    record.protocol = tsvault::SourceProtocol::OPC_UA;
    // The query filters by name, status and protocol only; the endpoint is compared below, so the
    // first match in the order get_sources returns wins.
    const auto source_list = tsvault::get_sources(
        tsdb_conn,
        {.names = {record.source_name}, .status = {record.status}, .protocol = {record.protocol}});
    for (const auto& found : source_list)
        if (found.endpoint == record.endpoint)
            return found.source_id;

    // These fields are set only for a new record; the lookup above does not filter on them.
    record.source_type = "Simulation";
    record.interval_msec = 1000;
    record.description = {{"created_by", "tarvo"},
                          {"endpoint", opc_schema},
                          {"protocol", std::string(tsvault::value(record.protocol))}};
    // The id returned is whatever record.source_id holds once insert_new_source has run.
    if (tsvault::insert_new_source(tsdb_conn, record).ok)
        return record.source_id;
    return std::nullopt;
}

tsvault::ConnSettings conn_settings(const TsdbConfig& tsdb_cfg) {
    tsvault::ConnSettings settings;
    // The first unknown name or wrong kind throws, so a partly filled result is never returned.
    for (auto it = tsdb_cfg.begin(); it != tsdb_cfg.end(); ++it) {
        const QString& name = it.key();
        const QVariant& value = it.value();
        // The check runs only for the settings read as text, so port and autocommit are not held
        // to it.
        const auto text = [&] {
            if (!value.canConvert<QString>())
                throw std::invalid_argument("tsdb_cfg: " + name.toStdString() + " must be text");
            return value.toString().toStdString();
        };
        if (name == "host") {
            settings.host = text();
        } else if (name == "user") {
            settings.user = text();
        } else if (name == "password") {
            settings.password = text();
        } else if (name == "dbname") {
            settings.dbname = text();
        } else if (name == "port") {
            bool ok = false;
            // The text "5432" gives 5432; "abc" leaves ok false and throws.
            settings.port = value.toInt(&ok);
            if (!ok)
                throw std::invalid_argument("tsdb_cfg: port must be an integer");
        } else if (name == "autocommit") {
            // Not checked: any value is accepted and read as a bool.
            settings.autocommit = value.toBool();
        } else {
            throw std::invalid_argument("tsdb_cfg: unknown setting " + name.toStdString());
        }
    }
    return settings;
}

// The three per-node vectors are sized from _node_ids after it is moved in, which works because
// members are initialised in declaration order and _node_ids is declared before them; each
// position starts unregistered, unreported and without an id.
OPCZEBWorker::Archive::Archive(tsvault::ConnSettings settings, std::string endpoint,
                               std::vector<std::string> node_ids, std::size_t capacity)
    : _settings(std::move(settings)),
      _endpoint(std::move(endpoint)),
      _node_ids(std::move(node_ids)),
      _capacity(capacity),
      _tag_registered(_node_ids.size(), false),
      _unconvertible_reported(_node_ids.size(), false),
      _tsdb_tag_name_id_map(_node_ids.size()) {}

OPCZEBWorker::Archive::~Archive() {
    close();
}

void OPCZEBWorker::Archive::start() {
    // A failure here does not throw; it is caught as an outage and left to the writer thread to
    // retry.
    _attempt_connect();
    _thread = std::thread([this] { _writer(); });
}

void OPCZEBWorker::Archive::add_pass(ArchivePass pass) {
    {
        std::lock_guard lock(_mutex);
        // With capacity 3 and 3 passes waiting, the oldest goes and the new one makes 3 again.
        if (_waiting.size() >= _capacity)
            _drop_oldest_locked();
        _waiting.push_back(std::move(pass));
    }
    _wake.notify_one();
}

// One line when the queue starts to overflow, not one per pass of a long outage.
void OPCZEBWorker::Archive::_drop_oldest_locked() {
    if (!_waiting.empty())
        _waiting.pop_front();
    // _dropping is cleared by the writer once the queue drains, so a later overflow is reported
    // again.
    if (!_dropping)
        say("时序库归档队列已满，丢弃最早的一轮数据");
    _dropping = true;
}

std::optional<std::int64_t> OPCZEBWorker::Archive::tag_id(std::size_t position) const {
    std::lock_guard lock(_mutex);
    return position < _tsdb_tag_name_id_map.size() ? _tsdb_tag_name_id_map[position] : std::nullopt;
}

void OPCZEBWorker::Archive::report_unconvertible(std::size_t position, const std::string& node_id,
                                                 const std::string& text) {
    // Read without the lock because only the poll loop touches _unconvertible_reported.
    if (position >= _unconvertible_reported.size() || _unconvertible_reported[position])
        return;
    {
        std::lock_guard lock(_mutex);
        // A node registered without an id, or with id 0, is never archived; it is not marked as
        // reported, so each call checks again.
        const bool registered_without_id =
            _tag_registered[position] &&
            (!_tsdb_tag_name_id_map[position] || *_tsdb_tag_name_id_map[position] == 0);
        if (registered_without_id)
            return;
    }
    _unconvertible_reported[position] = true;
    say("归档跳过，值无法转换为浮点数: " + node_id + " = " + text);
}

bool OPCZEBWorker::Archive::connected() const {
    std::lock_guard lock(_mutex);
    return _connected;
}

void OPCZEBWorker::Archive::_report_outage(const std::string& what) {
    // Reset outside the lock: the connection is used by one thread at a time, not guarded by
    // _mutex.
    _tsdb_conn.reset();
    std::lock_guard lock(_mutex);
    _connected = false;
    _next_attempt = std::chrono::steady_clock::now() + retry_period;
    // One line per outage; _attempt_connect clears _outage_reported once it succeeds.
    if (!_outage_reported)
        say(what);
    _outage_reported = true;
}

// The tag of a node under this endpoint's source: a tag of the same name that belongs to another
// source (another server's node of the same id) is never shared. Without a source id, only a tag
// registered without one is taken.
std::optional<tsvault::TagInfo> OPCZEBWorker::Archive::_find_or_insert_tag(
    const std::string& node_id) {
    if (_source_id) {
        if (auto tag = tsvault::get_tag(*_tsdb_conn, node_id, *_source_id))
            return tag;
    } else if (auto tag = tsvault::get_tag(*_tsdb_conn, node_id); tag && !tag->source_id) {
        return tag;
    }
    tsvault::TagInfo record{.tag_name = node_id,
                            .source_id = _source_id,
                            .source_tagname = node_id,
                            .tag_id = std::nullopt};
    // If tag_id is still empty after the insert, the node is recorded without an id and never
    // archived.
    if (tsvault::insert_new_tag(*_tsdb_conn, record).ok)
        return record;
    return std::nullopt;
}

// Opens the connection if needed and registers the source and every tag not registered yet. A
// failure leaves the rest for the next attempt.
void OPCZEBWorker::Archive::_attempt_connect() {
    try {
        // After an outage has reset the connection, a new one is opened here.
        if (!_tsdb_conn)
            _tsdb_conn.emplace(tsvault::get_conn(_settings));
        if (!_source_registered) {
            _source_id = _tsdb_ensure_source(*_tsdb_conn, _endpoint);
            // Set even when no id came back, so the source is not looked up again and tags are
            // then matched only against tags without a source.
            _source_registered = true;
        }
        // An exception partway through leaves the later nodes for the next attempt; those already
        // registered are skipped.
        for (std::size_t i = 0; i < _node_ids.size(); ++i) {
            if (_tag_registered[i])
                continue;
            const auto tag = _find_or_insert_tag(_node_ids[i]);
            std::lock_guard lock(_mutex);
            _tag_registered[i] = true;
            _tsdb_tag_name_id_map[i] = tag ? tag->tag_id : std::nullopt;
        }
        // Marked connected only after every step above succeeded.
        std::lock_guard lock(_mutex);
        _connected = true;
        _outage_reported = false;
    } catch (const std::exception& e) {
        _report_outage(std::string("时序库连接失败: ") + e.what());
    }
}

// Stores one pass; false when the database went away and the pass must wait.
bool OPCZEBWorker::Archive::_write(const ArchivePass& pass) {
    std::vector<tsvault::TsValue> rows;
    {
        // The id map is written by _attempt_connect and read by tag_id on the poll loop, so it is
        // read under the lock.
        std::lock_guard lock(_mutex);
        rows.reserve(pass.values.size());
        for (const auto& value : pass.values) {
            const auto id = value.position < _tsdb_tag_name_id_map.size()
                                ? _tsdb_tag_name_id_map[value.position]
                                : std::nullopt;
            if (!id || *id == 0)
                continue;
            rows.push_back(
                {.tag_id = *id, .time = value.time, .value = value.value, .status = value.status});
        }
    }
    // A pass with nothing to store counts as stored, so it is not queued again.
    if (rows.empty())
        return true;
    try {
        tsvault::write_tsdata(*_tsdb_conn, rows);
    } catch (const tsvault::StatementError& e) {
        // The server refused these rows for good; retrying them would hold up every later pass.
        say(std::string("时序库写入失败，丢弃一轮数据: ") + e.what());
    } catch (const std::exception& e) {
        _report_outage(std::string("时序库写入失败: ") + e.what());
        return false;
    }
    return true;
}

void OPCZEBWorker::Archive::_writer() {
    // The lock is held except around connecting and writing, so add_pass can queue meanwhile.
    std::unique_lock lock(_mutex);
    bool last_attempt_made = false;
    for (;;) {
        if (!_connected) {
            // On the way out, the database gets one more chance to take what is waiting (it may
            // be back before the next retry was due); what it cannot take is reported.
            if (_stopping && (last_attempt_made || _waiting.empty())) {
                if (!_waiting.empty())
                    say("时序库不可用，" + std::to_string(_waiting.size()) + " 轮数据未能归档");
                return;
            }
            if (!_stopping) {
                const auto wait_until = _next_attempt;
                // add_pass does wake this wait, but the predicate holds only on stop, so new
                // passes do not bring the retry forward.
                _wake.wait_until(lock, wait_until, [&] { return _stopping; });
            }
            // True only for the attempt made after stopping, which is the last one the exit test
            // above allows.
            last_attempt_made = _stopping;
            lock.unlock();
            _attempt_connect();
            lock.lock();
            continue;
        }
        if (_waiting.empty()) {
            // The queue has drained, so the next overflow prints its line again.
            _dropping = false;
            if (_stopping)
                return;
            _wake.wait(lock, [&] { return _stopping || !_waiting.empty(); });
            continue;
        }
        // The pass is taken out before unlocking, so a full queue cannot drop the one being
        // written.
        ArchivePass pass = std::move(_waiting.front());
        _waiting.pop_front();
        lock.unlock();
        const bool stored = _write(pass);
        lock.lock();
        // A false result means _report_outage cleared _connected, so the loop goes back to
        // retrying.
        if (!stored) {
            last_attempt_made = _stopping;
            // Back to the front; when the queue filled up meanwhile it is the oldest to drop.
            _waiting.push_front(std::move(pass));
            // The check is > rather than >= because the pass put back can take the queue one over
            // capacity.
            if (_waiting.size() > _capacity)
                _drop_oldest_locked();
        }
    }
}

void OPCZEBWorker::Archive::close() {
    {
        std::lock_guard lock(_mutex);
        // Set under the lock so the writer's wait predicates see it.
        _stopping = true;
    }
    _wake.notify_one();
    // Not joinable when start was never called, or when close has already joined the thread and
    // the destructor calls it again.
    if (_thread.joinable())
        _thread.join();
    // Reset only after the join, once the writer can no longer use the connection.
    _tsdb_conn.reset();
}

}  // namespace uagateway
