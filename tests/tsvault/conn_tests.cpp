#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "shared_cluster.hpp"
#include "tsvault/conn.hpp"
#include "tsvault/tag.hpp"
#include "tsvault/tsdata.hpp"

namespace tsvault::test {
namespace {

using Reason = ConnectionError::Reason;

std::int64_t count_rows(Connection& conn, const std::string& table) {
    return conn.exec("SELECT count(*) FROM " + table).get_int8(0, 0);
}

std::int64_t new_tag(Connection& conn, const std::string& name) {
    TagInfo tag{.tag_name = name,
                .source_id = std::nullopt,
                .source_tagname = name,
                .tag_id = std::nullopt};
    EXPECT_TRUE(insert_new_tag(conn, tag).ok);
    return tag.tag_id.value();
}

TEST(TsvaultSchema, IsCreatedOnceWithItsVersionAndTheTimeRangeIndex) {
    TestCluster& cluster = shared_cluster();
    const std::string name = cluster.create_database();
    {
        Connection bare = open_connection(cluster.settings(name));
        EXPECT_EQ(stored_schema_version(bare), std::nullopt);
    }
    {
        Connection conn = get_conn(cluster.settings(name));
        EXPECT_EQ(stored_schema_version(conn), schema_version);
        new_tag(conn, "2:T1");
        // The primary key is the index a trend query of one tag over a time range walks.
        const Result index = conn.exec(
            "SELECT indexdef FROM pg_indexes WHERE tablename = 'ts_value' AND indexname = "
            "'ts_value_pkey'");
        ASSERT_EQ(index.rows(), 1);
        EXPECT_NE(index.get(0, 0).find("(tag_id, \"time\")"), std::string_view::npos)
            << index.get(0, 0);
    }
    // A second connection finds the schema and leaves what is stored alone.
    Connection again = get_conn(cluster.settings(name));
    EXPECT_EQ(count_rows(again, "tsvault_version"), 1);
    EXPECT_TRUE(get_tag(again, "2:T1").has_value());
}

TEST(TsvaultSchema, NewerVersionIsRefused) {
    auto [name, conn] = fresh_database();
    conn.exec("UPDATE tsvault_version SET version = 99");
    try {
        get_conn(shared_cluster().settings(name));
        FAIL() << "a schema from a newer release was accepted";
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()).find("schema version 99"), std::string::npos)
            << error.what();
    }
}

// A socket that accepts connections into its backlog but never reads: a server that hangs.
class SilentListener {
  public:
    SilentListener() {
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (_fd < 0 || bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(_fd, 8) != 0 ||
            getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot open the silent listener");
        }
        _port = ntohs(address.sin_port);
    }
    ~SilentListener() { close(_fd); }
    int port() const { return _port; }

  private:
    int _fd = -1;
    int _port = 0;
};

int closed_port() {
    SilentListener listener;
    return listener.port();  // closed again when the listener goes
}

TEST(TsvaultConnect, EachFailureSaysWhichWithinSeconds) {
    TestCluster& cluster = shared_cluster();
    SilentListener silent;
    struct Case {
        const char* what;
        ConnSettings settings;
        Reason reason;
        const char* says;
    };
    ConnSettings good = cluster.settings("postgres");
    ConnSettings wrong_password = good;
    wrong_password.password = "not-the-password";
    ConnSettings unknown_database = good;
    unknown_database.dbname = "no_such_db";
    ConnSettings nobody_listens = good;
    nobody_listens.port = closed_port();
    ConnSettings never_answers = good;
    never_answers.port = silent.port();
    const std::vector<Case> cases{
        {"wrong password", wrong_password, Reason::wrong_password, "wrong password"},
        {"unknown database", unknown_database, Reason::unknown_database,
         "database \"no_such_db\" does not exist"},
        {"nothing listening", nobody_listens, Reason::no_answer, "no server answers"},
        {"server hangs", never_answers, Reason::no_answer, "no server answers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto started = std::chrono::steady_clock::now();
        try {
            get_conn(c.settings);
            ADD_FAILURE() << "connected";
        } catch (const ConnectionError& error) {
            EXPECT_EQ(error.reason(), c.reason) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(":" + std::to_string(c.settings.port)),
                      std::string::npos)
                << error.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
}

TEST(TsvaultConnect, WithoutAutocommitNothingIsVisibleUntilCommit) {
    TestCluster& cluster = shared_cluster();
    const std::string name = cluster.create_database();
    ConnSettings settings = cluster.settings(name);
    settings.autocommit = false;
    Connection conn = get_conn(settings);  // the schema it creates is committed at once
    Connection writer = get_conn(cluster.settings(name));
    EXPECT_EQ(stored_schema_version(writer), schema_version);
    const std::int64_t tag_id = new_tag(writer, "2:T1");
    const std::vector<std::int64_t> ids{tag_id};
    const std::vector<double> values{1.5};

    write_tsdata(conn, ids, values);
    EXPECT_EQ(count_rows(writer, "ts_value"), 0);
    conn.commit();
    EXPECT_EQ(count_rows(writer, "ts_value"), 1);

    write_tsdata(conn, ids, values);
    conn.close();  // uncommitted work is rolled back
    EXPECT_EQ(count_rows(writer, "ts_value"), 1);
}

TEST(TsvaultConnect, AReplyThatDoesNotComeInTimeEndsTheConnection) {
    auto [name, conn] = fresh_database();
    conn.set_reply_timeout(std::chrono::milliseconds(200));
    const auto started = std::chrono::steady_clock::now();
    try {
        conn.exec("SELECT pg_sleep(5)");
        FAIL() << "the slow statement returned";
    } catch (const ConnectionError& error) {
        EXPECT_EQ(error.reason(), Reason::lost);
        EXPECT_NE(std::string(error.what()).find("no reply within 200 ms"), std::string::npos)
            << error.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_FALSE(conn.is_open());
}

TEST(TsvaultOutage, ServerStoppedGivesAClearErrorAndANewConnectionWorksOnceItIsBack) {
    TestCluster cluster;  // of its own: stopping the shared one would hit the other tests
    const std::string name = cluster.create_database();
    Connection conn = get_conn(cluster.settings(name));
    const std::vector<std::int64_t> ids{new_tag(conn, "2:T1")};
    const std::vector<double> values{1.0};
    const Timestamp first = current_time();
    ASSERT_EQ(write_tsdata(conn, ids, values, first), 1);

    cluster.stop();
    try {
        write_tsdata(conn, ids, values);
        FAIL() << "a write to a stopped server succeeded";
    } catch (const ConnectionError& error) {
        EXPECT_EQ(error.reason(), Reason::lost) << error.what();
        EXPECT_NE(std::string(error.what()).find("lost the connection"), std::string::npos);
    }
    EXPECT_FALSE(conn.is_open());
    EXPECT_THROW(write_tsdata(conn, ids, values), ConnectionError);
    try {
        get_conn(cluster.settings(name));
        FAIL() << "connected to a stopped server";
    } catch (const ConnectionError& error) {
        EXPECT_EQ(error.reason(), Reason::no_answer) << error.what();
    }

    cluster.start();
    Connection back = get_conn(cluster.settings(name));
    EXPECT_EQ(write_tsdata(back, ids, values, first), 0);  // stored before the outage
    EXPECT_EQ(write_tsdata(back, ids, values, current_time()), 1);
    EXPECT_EQ(count_rows(back, "ts_value"), 2);
}

}  // namespace
}  // namespace tsvault::test
