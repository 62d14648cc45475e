#pragma once
// Where a trend's past comes from. A source is created, used and destroyed on the back-fill's
// own thread, never on the window's: reading it may wait on the network or the database.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tsvault/conn.hpp"
#include "tsvault/tsdata.hpp"
#include "uagateway/opc_zeb_worker.hpp"

namespace uaviewer {

// A source that cannot answer at all (no archive, server away); the message says why.
struct HistoryUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class HistorySource {
  public:
    virtual ~HistorySource() = default;
    // The values of node_id ("2:T1.CV1") from `from` to `to`, both included, in time order,
    // each with its status. A tag the source knows nothing of has no values.
    virtual std::vector<tsvault::TsPoint> read(const std::string& node_id, tsvault::Timestamp from,
                                               tsvault::Timestamp to) = 0;
};

// The archive the worker writes to, over a connection of its own opened at the first read.
class ArchiveHistory : public HistorySource {
  public:
    explicit ArchiveHistory(tsvault::ConnSettings settings);
    std::vector<tsvault::TsPoint> read(const std::string& node_id, tsvault::Timestamp from,
                                       tsvault::Timestamp to) override;

  private:
    tsvault::ConnSettings _settings;
    std::optional<tsvault::Connection> _conn;
};

// The server's own history (HistoryRead of raw values) over a client of its own, connected at the
// first read.
class ServerHistory : public HistorySource {
  public:
    explicit ServerHistory(std::string endpoint);
    ~ServerHistory() override;
    std::vector<tsvault::TsPoint> read(const std::string& node_id, tsvault::Timestamp from,
                                       tsvault::Timestamp to) override;

  private:
    struct Connection;
    std::string _endpoint;
    std::unique_ptr<Connection> _connection;
};

// Makes a fresh source on the thread that reads it; empty when there is none.
using HistoryFactory = std::function<std::unique_ptr<HistorySource>()>;

// The history of the window's settings: the archive when the worker archives; without an archive
// the history of the server at `endpoint`; none when there is neither.
HistoryFactory history_for(const uagateway::TsdbConfig& tsdb_cfg, const std::string& endpoint = {});

}  // namespace uaviewer
