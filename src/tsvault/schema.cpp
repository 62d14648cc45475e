// Opening a connection that is ready for tsvault: the schema is created on first use and
// carries a version number, so a later release can tell what it finds and migrate it.
#include <iterator>
#include <span>
#include <string>

#include "tsvault/conn.hpp"

namespace tsvault {

namespace {

// Any constant shared by every tsvault client: two clients opening the same fresh database at
// once must not both create the tables.
constexpr std::int64_t schema_lock_key = 0x7473766175;

// Version 1. Values are keyed by (tag_id, time): the primary key is the index that "one tag
// over a time range" needs, and it makes a repeated write of the same pass a no-op. Ids come
// from identity columns and start at 1, so 0 is never a stored tag. The description is json
// (not jsonb) because jsonb forgets the order of the keys.
constexpr const char* create_version_1[] = {
    "CREATE TABLE tsvault_version (version integer NOT NULL)",
    "CREATE TABLE ts_source ("
    " source_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " source_name text NOT NULL,"
    " endpoint text NOT NULL,"
    " status text NOT NULL,"
    " protocol text NOT NULL,"
    " source_type text,"
    " interval_msec integer,"
    " description json NOT NULL DEFAULT '{}')",
    "CREATE INDEX ts_source_by_name ON ts_source (source_name)",
    "CREATE TABLE ts_tag ("
    " tag_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " tag_name text NOT NULL UNIQUE,"
    " source_id bigint REFERENCES ts_source,"
    " source_tagname text NOT NULL)",
    "CREATE TABLE ts_value ("
    " tag_id bigint NOT NULL REFERENCES ts_tag,"
    " time timestamptz NOT NULL,"
    " value double precision NOT NULL,"
    " PRIMARY KEY (tag_id, time))",
};

// Version 2: each value carries the OPC UA status code it was published with (bigint, so every
// unsigned 32-bit code fits exactly; the values stored before it was kept are Good, 0), and a
// tag's name is unique per source instead of over all tags, so two servers never share a tag.
// Tags without a source stay unique among themselves by name: NULL source ids would not collide
// in the per-source index, hence the second, partial one. Both indexes lead with the name, which
// is what look-ups by name need. Adding a column with a constant default rewrites nothing, and
// the range check is NOT VALID so that it does not read the whole archive under an exclusive
// lock: the old rows are all 0, and every row written from now on is checked.
constexpr const char* migrate_to_version_2[] = {
    "ALTER TABLE ts_value ADD COLUMN status bigint NOT NULL DEFAULT 0",
    "ALTER TABLE ts_value ADD CONSTRAINT ts_value_status_is_uint32"
    " CHECK (status BETWEEN 0 AND 4294967295) NOT VALID",
    "ALTER TABLE ts_tag DROP CONSTRAINT ts_tag_tag_name_key",
    "CREATE UNIQUE INDEX ts_tag_name_per_source ON ts_tag (tag_name, source_id)",
    "CREATE UNIQUE INDEX ts_tag_name_without_source ON ts_tag (tag_name)"
    " WHERE source_id IS NULL",
};

struct Migration {
    int to_version;
    std::span<const char* const> statements;
};

constexpr Migration migrations[] = {
    {2, migrate_to_version_2},
};
static_assert(std::size(migrations) == schema_version - 1,
              "one migration for each version after the first");

void run_migrations(Connection& conn, int from_version) {
    for (const Migration& migration : migrations) {
        if (migration.to_version <= from_version) {
            continue;
        }
        try {
            for (const char* statement : migration.statements) {
                conn.exec(statement);
            }
            conn.exec("UPDATE tsvault_version SET version = $1",
                      {Param::int4(migration.to_version)});
        } catch (const StatementError& error) {
            throw StatementError(error.sqlstate(),
                                 "migrating the time-series database to schema version " +
                                     std::to_string(migration.to_version) +
                                     " failed, nothing was changed: " + error.what());
        }
    }
}

// A fresh database gets version 1 and every migration after it, so a new archive and a migrated
// one are the same schema by construction.
void create_schema(Connection& conn) {
    for (const char* statement : create_version_1) {
        conn.exec(statement);
    }
    conn.exec("INSERT INTO tsvault_version (version) VALUES (1)");
    run_migrations(conn, 1);
}

// The whole check-and-create (or migrate) runs in one transaction under an advisory lock, so it
// happens completely or not at all, once.
void ensure_schema(Connection& conn) {
    if (conn.autocommit()) {
        conn.exec("BEGIN");
    }
    try {
        conn.exec("SELECT pg_advisory_xact_lock($1)", {Param::int8(schema_lock_key)});
        const std::optional<int> found = stored_schema_version(conn);
        if (!found) {
            create_schema(conn);
        } else if (*found > schema_version) {
            throw Error("the time-series database has schema version " + std::to_string(*found) +
                        ", newer than this client's " + std::to_string(schema_version));
        } else if (*found < schema_version) {
            run_migrations(conn, *found);
        }
        conn.commit();
    } catch (const ConnectionError&) {
        throw;
    } catch (...) {
        conn.rollback();
        throw;
    }
}

}  // namespace

std::optional<int> stored_schema_version(Connection& conn) {
    if (conn.exec("SELECT to_regclass('tsvault_version') IS NOT NULL").get(0, 0) != "t") {
        return std::nullopt;
    }
    const Result result = conn.exec("SELECT max(version) FROM tsvault_version");
    if (result.is_null(0, 0)) {
        throw Error("the time-series database has a tsvault_version table without a version");
    }
    return static_cast<int>(result.get_int8(0, 0));
}

Connection get_conn(const ConnSettings& settings) {
    Connection conn = open_connection(settings);
    ensure_schema(conn);
    return conn;
}

std::optional<Connection> get_existing_conn(const ConnSettings& settings) {
    Connection conn = open_connection(settings);
    if (!stored_schema_version(conn)) {
        return std::nullopt;
    }
    ensure_schema(conn);
    return conn;
}

Connection get_conn(const std::string& host, int port, const std::string& user,
                    const std::string& password, const std::string& dbname, bool autocommit) {
    return get_conn(ConnSettings{.host = host,
                                 .port = port,
                                 .user = user,
                                 .password = password,
                                 .dbname = dbname,
                                 .autocommit = autocommit});
}

}  // namespace tsvault
