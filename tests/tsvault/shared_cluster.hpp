#pragma once
// The one cluster the tests of this program share (initdb once, not per test), a fresh
// database with the tsvault schema for each test that writes, and what ts_value holds.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tsvault/conn.hpp"
#include "tsvault/test_cluster.hpp"

namespace tsvault::test {

inline TestCluster& shared_cluster() {
    static TestCluster cluster;
    return cluster;
}

struct FreshDatabase {
    std::string name;
    Connection conn;
};

inline FreshDatabase fresh_database() {
    TestCluster& cluster = shared_cluster();
    std::string name = cluster.create_database();
    Connection conn = get_conn(cluster.settings(name));
    return {std::move(name), std::move(conn)};
}

// One stored value as the server reports it, in stored order (time, then tag).
struct StoredValue {
    std::int64_t tag_id;
    std::int64_t micros;  // since 1970-01-01 UTC
    double value;
    std::int64_t status;
};

inline std::vector<StoredValue> stored_values(Connection& conn) {
    const Result rows = conn.exec(
        "SELECT tag_id, (extract(epoch FROM time) * 1000000)::bigint, value, status FROM ts_value"
        " ORDER BY time, tag_id");
    std::vector<StoredValue> out;
    for (int row = 0; row < rows.rows(); ++row) {
        out.push_back({rows.get_int8(row, 0), rows.get_int8(row, 1), rows.get_float8(row, 2),
                       rows.get_int8(row, 3)});
    }
    return out;
}

}  // namespace tsvault::test
