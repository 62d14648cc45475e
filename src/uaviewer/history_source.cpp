#include "uaviewer/history_source.hpp"

#include <stdexcept>
#include <utility>

#include "tsvault/tag.hpp"
#include "uagateway/workbench_settings.hpp"

namespace uaviewer {

ArchiveHistory::ArchiveHistory(tsvault::ConnSettings settings) : _settings(std::move(settings)) {}

std::vector<tsvault::TsPoint> ArchiveHistory::read(const std::string& node_id,
                                                   tsvault::Timestamp from, tsvault::Timestamp to) {
    if (!_conn) {
        try {
            _conn = tsvault::get_existing_conn(_settings);
        } catch (const tsvault::Error& error) {
            throw HistoryUnavailable(std::string("archive: ") + error.what());
        }
        if (!_conn) {
            throw HistoryUnavailable("database \"" + _settings.dbname + "\" at " + _settings.host +
                                     ":" + std::to_string(_settings.port) + " holds no archive");
        }
    }
    // A tag the worker has not archived yet simply has no past.
    if (!tsvault::get_tag(*_conn, node_id)) {
        return {};
    }
    return tsvault::read_tsdata(*_conn, node_id, from, to);
}

HistoryFactory history_for(const uagateway::TsdbConfig& tsdb_cfg) {
    if (tsdb_cfg.isEmpty()) {
        return {};
    }
    try {
        tsvault::ConnSettings settings = uagateway::conn_settings(tsdb_cfg);
        return [settings] { return std::make_unique<ArchiveHistory>(settings); };
    } catch (const std::invalid_argument& error) {
        // Settings the worker could not use either: the trend says so where history would be.
        const std::string why = error.what();
        return [why]() -> std::unique_ptr<HistorySource> { throw HistoryUnavailable(why); };
    }
}

}  // namespace uaviewer
