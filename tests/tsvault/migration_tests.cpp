// An archive written by release 1 is migrated in place on the first get_conn: every row kept,
// Good, under the same ids; a migration that fails leaves the archive as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "shared_cluster.hpp"
#include "tsvault/source.hpp"
#include "tsvault/tag.hpp"
#include "tsvault/tsdata.hpp"

namespace tsvault::test {
namespace {

// A database holding what release 1 would have: its schema, one source, a tag of that source,
// a tag without one and a few values (NaN among them).
std::string version_1_archive() {
    TestCluster& cluster = shared_cluster();
    const std::string name = cluster.create_database("tsvault_v1");
    Connection conn = open_connection(cluster.settings(name));
    std::ifstream file(TSVAULT_SCHEMA_V1_SQL);
    std::stringstream text;
    text << file.rdbuf();
    std::string statement;
    while (std::getline(text, statement, ';')) {
        if (statement.find_first_not_of(" \n") != std::string::npos) {
            conn.exec(statement);
        }
    }
    conn.exec(
        "INSERT INTO ts_source (source_name, endpoint, status, protocol)"
        " VALUES ('tarvo', 'opc.tcp://127.0.0.1:22200', 'ACTIVE', 'OPC_UA')");
    conn.exec(
        "INSERT INTO ts_tag (tag_name, source_id, source_tagname)"
        " VALUES ('2:T1.CV1', 1, 'ns=2;s=T1.CV1'), ('2:T1.SP1', NULL, 'ns=2;s=T1.SP1')");
    conn.exec(
        "INSERT INTO ts_value (tag_id, time, value) VALUES"
        " (1, '2026-01-01 00:00:00.000001+00', 1.5),"
        " (2, '2026-01-01 00:00:00.000001+00', 33),"
        " (1, '2026-01-01 00:00:01+00', 'NaN')");
    return name;
}

TEST(TsvaultMigration, AVersion1ArchiveKeepsItsRowsAsGoodAndGainsSourceScopedTags) {
    const std::string name = version_1_archive();
    Connection conn = get_conn(shared_cluster().settings(name));
    EXPECT_EQ(stored_schema_version(conn), 2);
    EXPECT_EQ(conn.exec("SELECT count(*) FROM tsvault_version").get_int8(0, 0), 1);

    const std::vector<StoredValue> rows = stored_values(conn);
    ASSERT_EQ(rows.size(), 3u);
    constexpr std::int64_t first_micros = 1'767'225'600'000'001;
    EXPECT_EQ(rows[0].tag_id, 1);
    EXPECT_EQ(rows[0].micros, first_micros);
    EXPECT_EQ(rows[0].value, 1.5);
    EXPECT_EQ(rows[1].tag_id, 2);
    EXPECT_EQ(rows[1].value, 33.0);
    EXPECT_EQ(rows[2].micros, first_micros + 999'999);
    EXPECT_TRUE(std::isnan(rows[2].value));
    for (const StoredValue& row : rows) {
        EXPECT_EQ(row.status, 0);
    }

    // The tags keep their ids; the name is now unique per source only.
    EXPECT_EQ(get_tag(conn, "2:T1.CV1", 1)->tag_id, 1);
    EXPECT_EQ(get_tag(conn, "2:T1.SP1")->tag_id, 2);
    SourceInfo other;
    other.source_name = "other";
    other.endpoint = "opc.tcp://127.0.0.1:4840";
    ASSERT_TRUE(insert_new_source(conn, other).ok);
    TagInfo twin{.tag_name = "2:T1.CV1",
                 .source_id = other.source_id,
                 .source_tagname = "x",
                 .tag_id = std::nullopt};
    ASSERT_TRUE(insert_new_tag(conn, twin).ok);
    EXPECT_EQ(get_tag(conn, "2:T1.CV1", *other.source_id)->tag_id, twin.tag_id);
    TagInfo same_source{
        .tag_name = "2:T1.CV1", .source_id = 1, .source_tagname = "x", .tag_id = std::nullopt};
    EXPECT_FALSE(insert_new_tag(conn, same_source).ok);
    TagInfo unsourced{.tag_name = "2:T1.SP1",
                      .source_id = std::nullopt,
                      .source_tagname = "x",
                      .tag_id = std::nullopt};
    EXPECT_FALSE(insert_new_tag(conn, unsourced).ok);

    // Values with a status go into the migrated table; the next connection migrates nothing.
    const std::vector<TsValue> bad{{.tag_id = 1,
                                    .time = Timestamp(std::chrono::microseconds(first_micros + 2)),
                                    .value = 1.6,
                                    .status = 0x80310000}};
    EXPECT_EQ(write_tsdata(conn, bad), 1);
    Connection again = get_conn(shared_cluster().settings(name));
    EXPECT_EQ(stored_schema_version(again), 2);
    EXPECT_EQ(stored_values(again).size(), 4u);
    EXPECT_EQ(stored_values(again)[2].status, 0x80310000);  // after the two at first_micros
}

TEST(TsvaultMigration, AFailedMigrationChangesNothingAndSaysWhich) {
    const std::string name = version_1_archive();
    {
        // A column in the way makes the first step of the migration fail.
        Connection bare = open_connection(shared_cluster().settings(name));
        bare.exec("ALTER TABLE ts_value ADD COLUMN status text");
    }
    try {
        get_conn(shared_cluster().settings(name));
        FAIL() << "the migration went through a column in its way";
    } catch (const StatementError& error) {
        EXPECT_NE(std::string(error.what()).find("schema version 2"), std::string::npos)
            << error.what();
    }
    Connection bare = open_connection(shared_cluster().settings(name));
    EXPECT_EQ(stored_schema_version(bare), 1);
    EXPECT_EQ(bare.exec("SELECT count(*) FROM ts_value").get_int8(0, 0), 3);
    // The name is still unique over all tags: the old constraint was not dropped.
    EXPECT_EQ(bare.exec("SELECT count(*) FROM pg_constraint WHERE conname = 'ts_tag_tag_name_key'")
                  .get_int8(0, 0),
              1);
}

}  // namespace
}  // namespace tsvault::test
