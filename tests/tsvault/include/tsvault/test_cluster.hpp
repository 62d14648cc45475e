#pragma once
// A throwaway PostgreSQL 15 cluster for tests: initdb into a fresh folder, a free port on
// 127.0.0.1, password authentication for user postgres, removed again by the destructor.
// When the test runs as root the server runs as the postgres system user (PostgreSQL refuses
// root). Every statement the server executes is logged, so a test can count statements from the
// server's side instead of trusting our own code.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "tsvault/conn.hpp"

namespace tsvault::test {

class TestCluster {
  public:
    struct Options {
        // Log every statement (needed by statements_since; off for benchmarks).
        bool log_statements = true;
        // Skip fsync: a throwaway cluster need not survive a power cut.
        bool fsync = false;
    };

    TestCluster();
    explicit TestCluster(Options options);
    ~TestCluster();
    TestCluster(const TestCluster&) = delete;
    TestCluster& operator=(const TestCluster&) = delete;

    const std::string& host() const { return _host; }
    int port() const { return _port; }
    const std::string& user() const { return _user; }
    const std::string& password() const { return _password; }

    // Connection settings for dbname on this cluster.
    ConnSettings settings(const std::string& dbname) const;

    // Creates an empty database (no tsvault schema yet) and returns its name: "<prefix>_<n>".
    std::string create_database(const std::string& prefix = "tsvault_test");

    // Stops the server (fast shutdown: open connections are cut) and starts it again on the
    // same port with the same data.
    void stop();
    void start();
    bool running() const { return _running; }

    // A position in the server log; statements_since returns the statements executed in
    // dbname after it, in order, as the server logged them (SQL text only).
    std::size_t log_mark() const;
    std::vector<std::string> statements_since(std::size_t mark, const std::string& dbname) const;

    const std::filesystem::path& folder() const { return _folder; }

  private:
    void _init(const Options& options);
    void _start_on_free_port();

    std::filesystem::path _folder;
    std::filesystem::path _data;
    std::filesystem::path _log;
    std::string _host = "127.0.0.1";
    int _port = 0;
    std::string _user = "postgres";
    std::string _password;
    int _databases = 0;
    bool _running = false;
};

}  // namespace tsvault::test
