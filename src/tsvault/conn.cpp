#include "tsvault/conn.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace tsvault {

namespace {

// Type identifiers of the PostgreSQL built-in types we send in binary form (pg_type.oid).
constexpr Oid oid_int4 = 23;
constexpr Oid oid_int8 = 20;
constexpr Oid oid_float8 = 701;
constexpr Oid oid_text = 25;
constexpr Oid oid_timestamptz = 1184;
constexpr Oid oid_int8_array = 1016;
constexpr Oid oid_float8_array = 1022;
constexpr Oid oid_text_array = 1009;
constexpr Oid oid_timestamptz_array = 1185;

// libpq's smallest accepted connect_timeout is 2 s; 3 s leaves room for a loaded machine while
// still answering "nobody is there" within a few seconds.
constexpr const char* connect_timeout_seconds = "3";

// PostgreSQL's binary formats are big-endian.
void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

void put_u64(std::string& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

void put_i32(std::string& out, std::int32_t value) {
    put_u32(out, static_cast<std::uint32_t>(value));
}

void require_no_nul(std::string_view text) {
    // PostgreSQL text cannot hold NUL, and a text parameter would be cut at it without notice.
    if (text.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("text for the database contains a NUL character");
    }
}

// Binary timestamptz counts microseconds from 2000-01-01 00:00:00 UTC.
void put_timestamptz(std::string& out, Timestamp value) {
    constexpr std::chrono::sys_days postgres_epoch{std::chrono::year{2000} / 1 / 1};
    put_u64(out, static_cast<std::uint64_t>((value - postgres_epoch).count()));
}

Param binary_param(Oid type_oid) {
    Param param;
    param.type_oid = type_oid;
    param.binary = true;
    return param;
}

// One-dimensional array without NULL elements, lower bound 1. Each element is written by put,
// which appends its length-prefixed binary form.
template <typename Range, typename Put>
Param binary_array(Oid array_oid, Oid element_oid, const Range& elements, Put put) {
    if (elements.size() > static_cast<std::size_t>(INT32_MAX)) {
        throw std::invalid_argument("array too long for one database parameter");
    }
    Param param = binary_param(array_oid);
    const bool empty = elements.empty();
    put_i32(param.data, empty ? 0 : 1);  // dimensions
    put_i32(param.data, 0);              // no NULL elements
    put_u32(param.data, element_oid);
    if (!empty) {
        put_i32(param.data, static_cast<std::int32_t>(elements.size()));
        put_i32(param.data, 1);
        for (const auto& element : elements) {
            put(param.data, element);
        }
    }
    return param;
}

std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

ConnectionError connect_failure(const ConnSettings& settings, const std::string& libpq_message) {
    const std::string where = settings.host + ":" + std::to_string(settings.port);
    const std::string prefix = "cannot connect to the time-series database at " + where + ": ";
    using Reason = ConnectionError::Reason;
    if (contains(libpq_message, "password authentication failed") ||
        contains(libpq_message, "no password supplied")) {
        return {Reason::wrong_password,
                prefix + "wrong password for user \"" + settings.user + "\" (or no such user)"};
    }
    if (contains(libpq_message, "database \"") && contains(libpq_message, "does not exist")) {
        return {Reason::unknown_database,
                prefix + "database \"" + settings.dbname + "\" does not exist"};
    }
    if (contains(libpq_message, "Connection refused")) {
        return {Reason::no_answer, prefix + "no server answers (connection refused)"};
    }
    if (contains(libpq_message, "timeout expired")) {
        return {Reason::no_answer,
                prefix + "no server answers (no reply within " + connect_timeout_seconds + " s)"};
    }
    return {Reason::other, prefix + one_line(libpq_message)};
}

bool is_connection_sqlstate(std::string_view sqlstate) {
    // Class 08 is connection exception; 57P01..57P03 are the server shutting down or restarting.
    return sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" ||
           sqlstate == "57P03";
}

}  // namespace

Timestamp current_time() {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

ConnectionError::ConnectionError(Reason reason, const std::string& message)
    : Error(message), _reason(reason) {}

StatementError::StatementError(std::string sqlstate, const std::string& message)
    : Error(message), _sqlstate(std::move(sqlstate)) {}

Param Param::text(std::string_view value) {
    require_no_nul(value);
    Param param;
    param.data = std::string(value);
    return param;
}

Param Param::null() {
    Param param;
    param.is_null = true;
    return param;
}

Param Param::int8(std::int64_t value) {
    Param param = binary_param(oid_int8);
    put_u64(param.data, static_cast<std::uint64_t>(value));
    return param;
}

Param Param::int4(std::int32_t value) {
    Param param = binary_param(oid_int4);
    put_i32(param.data, value);
    return param;
}

Param Param::float8(double value) {
    Param param = binary_param(oid_float8);
    put_u64(param.data, std::bit_cast<std::uint64_t>(value));
    return param;
}

Param Param::timestamptz(Timestamp value) {
    Param param = binary_param(oid_timestamptz);
    put_timestamptz(param.data, value);
    return param;
}

Param Param::int8_array(std::span<const std::int64_t> values) {
    return binary_array(oid_int8_array, oid_int8, values, [](std::string& out, std::int64_t v) {
        put_i32(out, 8);
        put_u64(out, static_cast<std::uint64_t>(v));
    });
}

Param Param::float8_array(std::span<const double> values) {
    return binary_array(oid_float8_array, oid_float8, values, [](std::string& out, double v) {
        put_i32(out, 8);
        put_u64(out, std::bit_cast<std::uint64_t>(v));
    });
}

Param Param::timestamptz_array(std::span<const Timestamp> values) {
    return binary_array(oid_timestamptz_array, oid_timestamptz, values,
                        [](std::string& out, Timestamp v) {
                            put_i32(out, 8);
                            put_timestamptz(out, v);
                        });
}

Param Param::text_array(std::span<const std::string> values) {
    return binary_array(oid_text_array, oid_text, values,
                        [](std::string& out, const std::string& v) {
                            require_no_nul(v);
                            if (v.size() > static_cast<std::size_t>(INT32_MAX)) {
                                throw std::invalid_argument("text too long for the database");
                            }
                            put_i32(out, static_cast<std::int32_t>(v.size()));
                            out += v;
                        });
}

void Result::Clear::operator()(pg_result* result) const {
    PQclear(result);
}

Result::Result(pg_result* result) : _result(result) {}

int Result::rows() const {
    return PQntuples(_result.get());
}

int Result::columns() const {
    return PQnfields(_result.get());
}

bool Result::is_null(int row, int column) const {
    return PQgetisnull(_result.get(), row, column) != 0;
}

std::string_view Result::get(int row, int column) const {
    return {PQgetvalue(_result.get(), row, column),
            static_cast<std::size_t>(PQgetlength(_result.get(), row, column))};
}

std::int64_t Result::get_int8(int row, int column) const {
    const std::string_view text = get(row, column);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        throw Error("not an integer in a database reply: \"" + std::string(text) + "\"");
    }
    return value;
}

double Result::get_float8(int row, int column) const {
    // The server writes NaN, Infinity and -Infinity, which from_chars reads as well.
    const std::string_view text = get(row, column);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        throw Error("not a number in a database reply: \"" + std::string(text) + "\"");
    }
    return value;
}

std::int64_t Result::affected_rows() const {
    const char* text = PQcmdTuples(_result.get());
    std::int64_t value = 0;
    std::from_chars(text, text + std::strlen(text), value);
    return value;
}

Connection::Connection(pg_conn* conn, bool autocommit) : _conn(conn), _autocommit(autocommit) {}

Connection::Connection(Connection&& other) noexcept
    : _conn(std::exchange(other._conn, nullptr)),
      _autocommit(other._autocommit),
      _reply_timeout(other._reply_timeout) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        _conn = std::exchange(other._conn, nullptr);
        _autocommit = other._autocommit;
        _reply_timeout = other._reply_timeout;
    }
    return *this;
}

Connection::~Connection() {
    close();
}

void Connection::close() {
    if (_conn != nullptr) {
        PQfinish(_conn);
        _conn = nullptr;
    }
}

void Connection::commit() {
    _require_open();
    if (PQtransactionStatus(_conn) != PQTRANS_IDLE) {
        _run("COMMIT", {});
    }
}

void Connection::rollback() {
    _require_open();
    if (PQtransactionStatus(_conn) != PQTRANS_IDLE) {
        _run("ROLLBACK", {});
    }
}

Result Connection::exec(std::string_view sql, std::span<const Param> params) {
    _require_open();
    _begin_if_needed();
    return _run(sql, params);
}

Result Connection::exec(std::string_view sql, std::initializer_list<Param> params) {
    return exec(sql, std::span<const Param>(params.begin(), params.size()));
}

std::int64_t Connection::copy_in(std::string_view copy_sql, std::string_view rows) {
    _require_open();
    _begin_if_needed();
    const std::string sql(copy_sql);
    if (PQsendQuery(_conn, sql.c_str()) == 0) {
        _throw_lost(PQerrorMessage(_conn));
    }
    _wait_for_reply();
    Result started(PQgetResult(_conn));
    if (started._result == nullptr) {
        _throw_lost(PQerrorMessage(_conn));
    }
    if (PQresultStatus(started._result.get()) != PGRES_COPY_IN) {
        while (pg_result* rest = PQgetResult(_conn)) {
            PQclear(rest);
        }
        _checked(std::move(started));
        throw Error("copy_in needs a COPY ... FROM STDIN statement");
    }
    if (rows.size() > static_cast<std::size_t>(INT32_MAX) ||
        PQputCopyData(_conn, rows.data(), static_cast<int>(rows.size())) != 1 ||
        PQputCopyEnd(_conn, nullptr) != 1) {
        _throw_lost(PQerrorMessage(_conn));
    }
    _wait_for_reply();
    return _take_result().affected_rows();
}

void Connection::_require_open() const {
    if (_conn == nullptr) {
        throw ConnectionError(ConnectionError::Reason::closed,
                              "the connection to the time-series database is closed");
    }
}

void Connection::_begin_if_needed() {
    if (!_autocommit && PQtransactionStatus(_conn) == PQTRANS_IDLE) {
        _run("BEGIN", {});
    }
}

Result Connection::_run(std::string_view sql, std::span<const Param> params) {
    if (params.size() > 65535) {
        throw std::invalid_argument("too many parameters for one statement");
    }
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const Param& param : params) {
        types.push_back(param.type_oid);
        values.push_back(param.is_null ? nullptr : param.data.c_str());
        lengths.push_back(static_cast<int>(param.data.size()));
        formats.push_back(param.binary ? 1 : 0);
    }
    const std::string text(sql);
    if (PQsendQueryParams(_conn, text.c_str(), static_cast<int>(params.size()), types.data(),
                          values.data(), lengths.data(), formats.data(), 0) == 0) {
        _throw_lost(PQerrorMessage(_conn));
    }
    _wait_for_reply();
    return _take_result();
}

void Connection::_wait_for_reply() {
    const auto deadline = std::chrono::steady_clock::now() + _reply_timeout;
    while (true) {
        if (PQconsumeInput(_conn) == 0) {
            _throw_lost(PQerrorMessage(_conn));
        }
        if (PQisBusy(_conn) == 0) {
            return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            _throw_lost("no reply within " + std::to_string(_reply_timeout.count()) + " ms");
        }
        pollfd socket{.fd = PQsocket(_conn), .events = POLLIN, .revents = 0};
        if (poll(&socket, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            _throw_lost(std::strerror(errno));
        }
    }
}

Result Connection::_take_result() {
    // A single statement gives one result; read on until libpq says the reply is complete, so
    // that the connection is ready for the next statement.
    std::optional<Result> first;
    while (pg_result* next = PQgetResult(_conn)) {
        if (!first) {
            first.emplace(next);
        } else {
            PQclear(next);
        }
        if (PQisBusy(_conn) != 0) {
            _wait_for_reply();
        }
    }
    if (!first) {
        _throw_lost(PQerrorMessage(_conn));
    }
    return _checked(std::move(*first));
}

Result Connection::_checked(Result result) {
    pg_result* native = result._result.get();
    const ExecStatusType status = PQresultStatus(native);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        return result;
    }
    const char* sqlstate_field = PQresultErrorField(native, PG_DIAG_SQLSTATE);
    const std::string sqlstate = sqlstate_field ? sqlstate_field : "";
    const std::string message = one_line(PQresultErrorMessage(native));
    if (PQstatus(_conn) == CONNECTION_BAD || is_connection_sqlstate(sqlstate)) {
        _throw_lost(message);
    }
    throw StatementError(sqlstate, message);
}

void Connection::_throw_lost(const std::string& detail) {
    close();
    throw ConnectionError(ConnectionError::Reason::lost,
                          "lost the connection to the time-series database: " + one_line(detail));
}

Connection open_connection(const ConnSettings& settings) {
    const std::string port = std::to_string(settings.port);
    const char* keywords[] = {"host",
                              "port",
                              "user",
                              "password",
                              "dbname",
                              "connect_timeout",
                              "application_name",
                              "client_encoding",
                              nullptr};
    const char* values[] = {settings.host.c_str(),
                            port.c_str(),
                            settings.user.c_str(),
                            settings.password.c_str(),
                            settings.dbname.c_str(),
                            connect_timeout_seconds,
                            "tsvault",
                            "UTF8",
                            nullptr};
    pg_conn* conn = PQconnectdbParams(keywords, values, 0);
    if (conn == nullptr) {
        throw ConnectionError(ConnectionError::Reason::other, "out of memory opening a connection");
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        const std::string message = PQerrorMessage(conn);
        PQfinish(conn);
        throw connect_failure(settings, message);
    }
    return Connection(conn, settings.autocommit);
}

}  // namespace tsvault
