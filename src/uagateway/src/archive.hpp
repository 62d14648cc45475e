#pragma once
// The worker's archive: the time-series connection, the tag id of every node, and the poll passes
// waiting to be stored. A pass carries every value the server published since the previous pass,
// each with the server's source time stamp and its status. Passes are queued by the poll loop and
// written by a thread of the archive's own, so that a database that is slow or gone never holds
// up polling; an outage keeps the passes in a bounded queue and they are stored, in order, once
// the database is back. A value is keyed by its tag and its time stamp, so one that was stored
// already (sent again after a reconnect, or by a write whose outcome was lost) is not stored twice.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tsvault/conn.hpp"
#include "tsvault/tag.hpp"
#include "uagateway/opc_zeb_worker.hpp"
#include "uagateway/workbench_settings.hpp"

namespace uagateway {

// One published value, by position in the worker's handle_map.
struct ArchiveValue {
    std::uint32_t position = 0;
    tsvault::Timestamp time{};
    double value = 0.0;
    std::uint32_t status = 0;
};

// The values published since the previous poll pass, oldest first.
struct ArchivePass {
    std::vector<ArchiveValue> values;
};

class OPCZEBWorker::Archive {
  public:
    static constexpr std::chrono::seconds retry_period{5};

    Archive(tsvault::ConnSettings settings, std::string endpoint, std::vector<std::string> node_ids,
            std::size_t capacity);
    ~Archive();

    // Connects and registers the source and the tags once on the calling thread, then starts the
    // writer thread, which retries what failed.
    void start();
    // Queues a pass; a full queue drops its oldest pass first, with one line when it starts to.
    void add_pass(ArchivePass pass);
    // Writes what is waiting when the database is there, stops the writer, closes the connection.
    void close();

    // One line, once per node, for a value that cannot be archived because it is not a number;
    // nothing for a node that is known not to be archived. Called by the poll loop only.
    void report_unconvertible(std::size_t position, const std::string& node_id,
                              const std::string& text);

    std::optional<std::int64_t> tag_id(std::size_t position) const;
    bool connected() const;

  private:
    void _attempt_connect();
    bool _write(const ArchivePass& pass);
    void _drop_oldest_locked();
    std::optional<tsvault::TagInfo> _find_or_insert_tag(const std::string& node_id);
    void _writer();
    void _report_outage(const std::string& what);

    const tsvault::ConnSettings _settings;
    const std::string _endpoint;
    const std::vector<std::string> _node_ids;
    const std::size_t _capacity;

    // Used by one thread at a time: the caller of start, then the writer thread, then close.
    std::optional<tsvault::Connection> _tsdb_conn;
    bool _source_registered = false;
    std::optional<std::int64_t> _source_id;
    std::vector<bool> _tag_registered;
    std::vector<bool> _unconvertible_reported;  // poll loop only

    mutable std::mutex _mutex;  // guards everything below
    std::condition_variable _wake;
    std::vector<std::optional<std::int64_t>> _tsdb_tag_name_id_map;  // by position
    std::deque<ArchivePass> _waiting;
    bool _dropping = false;  // the queue overflowed and has not drained since
    bool _connected = false;
    bool _outage_reported = false;
    bool _stopping = false;
    std::chrono::steady_clock::time_point _next_attempt{};
    std::thread _thread;
};

}  // namespace uagateway
