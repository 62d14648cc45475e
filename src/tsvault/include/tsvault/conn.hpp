#pragma once
// A connection to the time-series database (PostgreSQL, through libpq) and the thin statement
// layer the other tsvault modules are written on. Every statement goes out with its values as
// parameters, never pasted into the SQL text.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace tsvault {

// The schema this release writes; a database created by an older release is migrated by
// get_conn, one created by a newer one is refused.
inline constexpr int schema_version = 2;

// Time stamps of stored values: UTC, whole microseconds (the resolution of timestamptz).
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;
Timestamp current_time();

// Base of every failure tsvault reports.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The server cannot be reached, refuses us, or went away.
class ConnectionError : public Error {
  public:
    enum class Reason {
        wrong_password,    // the server refused the user name or password
        unknown_database,  // the database named in the settings does not exist
        no_answer,         // nothing listens at host:port, or it did not answer in time
        lost,              // an open connection broke (the server stopped or was killed)
        closed,            // the connection was closed by our side before the call
        other,
    };
    ConnectionError(Reason reason, const std::string& message);
    Reason reason() const { return _reason; }

  private:
    Reason _reason;
};

// The server executed a statement and reported an error (sqlstate is the five-character code).
class StatementError : public Error {
  public:
    StatementError(std::string sqlstate, const std::string& message);
    const std::string& sqlstate() const { return _sqlstate; }

  private:
    std::string _sqlstate;
};

// Where and how to connect; the field names are the settings names the viewer hands over.
struct ConnSettings {
    std::string host = "127.0.0.1";
    int port = 22400;
    std::string user = "postgres";
    std::string password;
    std::string dbname = "tsdb_simulation";
    bool autocommit = true;
};

// One statement parameter. Binary parameters carry their PostgreSQL type; text parameters are
// typed by the casts in the statement.
struct Param {
    unsigned int type_oid = 0;
    std::string data;
    bool binary = false;
    bool is_null = false;

    static Param text(std::string_view value);
    static Param null();
    static Param int8(std::int64_t value);
    static Param int4(std::int32_t value);
    static Param float8(double value);
    static Param timestamptz(Timestamp value);
    static Param int8_array(std::span<const std::int64_t> values);
    static Param float8_array(std::span<const double> values);
    static Param text_array(std::span<const std::string> values);
    static Param timestamptz_array(std::span<const Timestamp> values);
};

// The rows of one statement's reply, in text form.
class Result {
  public:
    explicit Result(pg_result* result);
    int rows() const;
    int columns() const;
    bool is_null(int row, int column) const;
    std::string_view get(int row, int column) const;
    std::int64_t get_int8(int row, int column) const;
    double get_float8(int row, int column) const;
    // Rows changed by an INSERT, UPDATE or DELETE.
    std::int64_t affected_rows() const;

  private:
    friend class Connection;
    struct Clear {
        void operator()(pg_result* result) const;
    };
    std::unique_ptr<pg_result, Clear> _result;
};

class Connection {
  public:
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Closes; with autocommit off, work not committed is rolled back by the server.
    ~Connection();

    void close();
    bool is_open() const { return _conn != nullptr; }
    bool autocommit() const { return _autocommit; }

    // With autocommit off the first statement opens a transaction that lasts until commit() or
    // rollback(). Both end the open transaction, if there is one, and otherwise do nothing.
    void commit();
    void rollback();

    // Runs one parameterised statement. A failed statement throws StatementError; a broken
    // connection throws ConnectionError (lost) and closes this object. A reply that does not
    // come within reply_timeout is treated as a lost connection.
    Result exec(std::string_view sql, std::span<const Param> params = {});
    Result exec(std::string_view sql, std::initializer_list<Param> params);

    // COPY ... FROM STDIN with the rows in COPY text format; returns the number of rows stored.
    std::int64_t copy_in(std::string_view copy_sql, std::string_view rows);

    void set_reply_timeout(std::chrono::milliseconds timeout) { _reply_timeout = timeout; }

  private:
    friend Connection open_connection(const ConnSettings& settings);
    Connection(pg_conn* conn, bool autocommit);
    void _begin_if_needed();
    void _wait_for_reply();
    Result _take_result();
    Result _checked(Result result);
    Result _run(std::string_view sql, std::span<const Param> params);
    void _require_open() const;
    [[noreturn]] void _throw_lost(const std::string& detail);

    pg_conn* _conn = nullptr;
    bool _autocommit = true;
    std::chrono::milliseconds _reply_timeout{10000};
};

// Opens a connection without looking at the schema (administration, tests).
Connection open_connection(const ConnSettings& settings);

// Opens a connection and creates or migrates the schema when needed. Connection failures throw
// ConnectionError whose message says which of: wrong password, unknown database, no answer
// (nothing listening, or no reply within a few seconds).
Connection get_conn(const std::string& host, int port, const std::string& user,
                    const std::string& password, const std::string& dbname, bool autocommit);
Connection get_conn(const ConnSettings& settings);

// As get_conn, for readers: a database without a tsvault schema is left as it is (nullopt), so
// that looking at an archive never creates one.
std::optional<Connection> get_existing_conn(const ConnSettings& settings);

// The schema version stored in the connected database; nullopt when it has no tsvault schema.
std::optional<int> stored_schema_version(Connection& conn);

}  // namespace tsvault
