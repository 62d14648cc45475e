#pragma once
// The one cluster the tests of this program share (initdb once, not per test), and a fresh
// database with the tsvault schema for each test that writes.
#include <memory>
#include <string>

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

}  // namespace tsvault::test
