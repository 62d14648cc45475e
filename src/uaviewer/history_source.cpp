#include "uaviewer/history_source.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <utility>

#include "opcua/client.hpp"
#include "tsvault/tag.hpp"
#include "uagateway/workbench_settings.hpp"

namespace uaviewer {
namespace {

// The viewer names a node "2:T1.CV1": the namespace index, a colon, and the identifier, which is a
// numeric one when it is all decimal digits, as the worker subscribes it. Without a namespace in
// front the node is in namespace 0.
opcua::NodeId node_of(const std::string& node_id) {
    std::string_view name = node_id;
    uint16_t namespace_index = 0;
    if (const auto colon = name.find(':'); colon != std::string_view::npos) {
        const auto [end, ec] = std::from_chars(name.data(), name.data() + colon, namespace_index);
        if (ec == std::errc{} && end == name.data() + colon) {
            name.remove_prefix(colon + 1);
        }
    }
    uint32_t number = 0;
    const bool digits = !name.empty() && std::all_of(name.begin(), name.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
        if (ec == std::errc{} && end == name.data() + name.size()) {
            return {namespace_index, number};
        }
    }
    return {namespace_index, std::string(name)};
}

opcua::DateTime date_time(tsvault::Timestamp time) {
    return opcua::DateTime::from_unix_nanoseconds(
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

tsvault::Timestamp timestamp(opcua::DateTime time) {
    return tsvault::Timestamp(std::chrono::floor<std::chrono::microseconds>(
        std::chrono::nanoseconds(time.to_unix_nanoseconds())));
}

// The values from `from` to `to` in time order; a value without a number is NaN with its status.
std::vector<tsvault::TsPoint> points_of(const std::vector<opcua::DataValue>& values,
                                        tsvault::Timestamp from, tsvault::Timestamp to) {
    std::vector<tsvault::TsPoint> points;
    points.reserve(values.size());
    for (const opcua::DataValue& value : values) {
        const tsvault::Timestamp time = timestamp(value.source_timestamp);
        if (time < from || time > to) {
            continue;
        }
        points.push_back({.time = time,
                          .value = opcua::numeric_value(value.value)
                                       .value_or(std::numeric_limits<double>::quiet_NaN()),
                          .status = value.status.code});
    }
    std::stable_sort(points.begin(), points.end(),
                     [](const auto& a, const auto& b) { return a.time < b.time; });
    return points;
}

}  // namespace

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

struct ServerHistory::Connection {
    explicit Connection(const opcua::ClientSettings& settings) : client(settings) {}
    opcua::Client client;
};

ServerHistory::ServerHistory(std::string endpoint) : _endpoint(std::move(endpoint)) {}

ServerHistory::~ServerHistory() = default;

std::vector<tsvault::TsPoint> ServerHistory::read(const std::string& node_id,
                                                  tsvault::Timestamp from, tsvault::Timestamp to) {
    if (!_connection) {
        // A short-lived client that gives up rather than waits: the trend says why instead.
        opcua::ClientSettings settings;
        settings.session_name = "workbench viewer history";
        settings.connect_timeout = std::chrono::seconds(3);
        settings.request_timeout = std::chrono::seconds(10);
        settings.auto_reconnect = false;
        auto connection = std::make_unique<Connection>(settings);
        try {
            connection->client.connect(_endpoint);
        } catch (const std::exception& error) {
            throw HistoryUnavailable("server history at " + _endpoint + ": " + error.what());
        }
        _connection = std::move(connection);
    }
    if (from > to) {
        return {};
    }
    // The server's end is exclusive; a microsecond past `to` takes in every value stamped at `to`.
    const opcua::RawHistoryQuery query{.start = date_time(from),
                                       .end = date_time(to + std::chrono::microseconds(1))};
    opcua::HistoryValues result;
    try {
        const std::vector<opcua::NodeId> nodes{node_of(node_id)};
        result = std::move(_connection->client.history_read_raw(nodes, query).at(0));
    } catch (const std::exception& error) {
        // A node's own failure is its status in the result; a call that fails as a whole (the
        // connection lost, no answer, a fault) fails the same way for every other tag.
        throw HistoryUnavailable("server history at " + _endpoint + ": " + error.what());
    }
    // A node the server knows nothing of has no past, as an unarchived tag has none.
    if (result.status.without_info_bits() == opcua::status::BadNodeIdUnknown) {
        return {};
    }
    if (result.status.without_info_bits() == opcua::status::BadHistoryOperationUnsupported) {
        throw std::runtime_error("the server keeps no history of it (" +
                                 opcua::status_name(result.status) + ")");
    }
    if (result.status.is_bad()) {
        throw std::runtime_error("the server's history read failed: " +
                                 opcua::status_name(result.status));
    }
    return points_of(result.values, from, to);
}

HistoryFactory history_for(const uagateway::TsdbConfig& tsdb_cfg, const std::string& endpoint) {
    if (tsdb_cfg.isEmpty()) {
        if (endpoint.empty()) {
            return {};
        }
        return [endpoint] { return std::make_unique<ServerHistory>(endpoint); };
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
