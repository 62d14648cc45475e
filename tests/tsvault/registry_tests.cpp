// Sources and tags: what is stored comes back as it was, filters run in the database, and names
// of any shape are data, never SQL.
#include <gtest/gtest.h>

#include <vector>

#include "shared_cluster.hpp"
#include "tsvault/source.hpp"
#include "tsvault/tag.hpp"

namespace tsvault::test {
namespace {

SourceInfo opc_source(const std::string& name, const std::string& endpoint,
                      SourceStatus status = SourceStatus::ACTIVE,
                      SourceProtocol protocol = SourceProtocol::OPC_UA) {
    SourceInfo source;
    source.source_name = name;
    source.endpoint = endpoint;
    source.status = status;
    source.protocol = protocol;
    return source;
}

std::int64_t stored(Connection& conn, SourceInfo source) {
    const InsertResult result = insert_new_source(conn, source);
    EXPECT_TRUE(result.ok) << result.message;
    return source.source_id.value();
}

std::vector<std::int64_t> ids_of(const std::vector<SourceInfo>& sources) {
    std::vector<std::int64_t> ids;
    for (const SourceInfo& source : sources) {
        ids.push_back(source.source_id.value());
    }
    return ids;
}

TEST(TsvaultSource, InsertedRecordComesBackWhole) {
    auto [name, conn] = fresh_database();
    SourceInfo source = opc_source("tarvo", "opc.tcp://127.0.0.1:22200");
    source.source_type = "Simulation";
    source.interval_msec = 1000;
    // Keys out of alphabetical order: the stored description keeps the order they were given.
    source.description = {
        {"created_by", "tarvo"}, {"endpoint", "opc.tcp://127.0.0.1:22200"}, {"protocol", "OPC_UA"}};
    const InsertResult result = insert_new_source(conn, source);
    ASSERT_TRUE(result.ok) << result.message;
    ASSERT_TRUE(source.source_id.has_value());

    const std::vector<SourceInfo> found = get_sources(conn, {});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].source_id, source.source_id);
    EXPECT_EQ(found[0].source_name, "tarvo");
    EXPECT_EQ(found[0].endpoint, "opc.tcp://127.0.0.1:22200");
    EXPECT_EQ(found[0].status, SourceStatus::ACTIVE);
    EXPECT_EQ(found[0].protocol, SourceProtocol::OPC_UA);
    EXPECT_EQ(found[0].source_type, "Simulation");
    EXPECT_EQ(found[0].interval_msec, 1000);
    EXPECT_EQ(found[0].description, source.description);
    EXPECT_EQ(value(SourceProtocol::OPC_UA), "OPC_UA");
}

TEST(TsvaultSource, FilterKeepsOnlyMatchingRecordsOldestFirst) {
    auto [name, conn] = fresh_database();
    const std::int64_t first = stored(conn, opc_source("tarvo", "opc.tcp://a:1"));
    stored(conn, opc_source("tarvo", "opc.tcp://a:1", SourceStatus::INACTIVE));
    stored(conn,
           opc_source("tarvo", "opc.tcp://a:1", SourceStatus::ACTIVE, SourceProtocol::MODBUS_TCP));
    stored(conn, opc_source("other", "opc.tcp://a:1"));
    const std::int64_t second = stored(conn, opc_source("tarvo", "opc.tcp://b:2"));

    const SourceFilter worker_filter{
        .names = {"tarvo"}, .status = {SourceStatus::ACTIVE}, .protocol = {SourceProtocol::OPC_UA}};
    EXPECT_EQ(ids_of(get_sources(conn, worker_filter)), (std::vector<std::int64_t>{first, second}));
    EXPECT_EQ(get_sources(conn, {}).size(), 5u);
    EXPECT_EQ(get_sources(conn, {.names = {"nobody"}, .status = {}, .protocol = {}}).size(), 0u);
    EXPECT_EQ(get_sources(conn, {.names = {"tarvo", "other"},
                                 .status = {SourceStatus::INACTIVE, SourceStatus::ACTIVE},
                                 .protocol = {}})
                  .size(),
              5u);
}

TagInfo tag_of(const std::string& name, std::optional<std::int64_t> source_id) {
    return {
        .tag_name = name, .source_id = source_id, .source_tagname = name, .tag_id = std::nullopt};
}

TEST(TsvaultTag, FoundByExactNameAndRefusedTwiceForOneSource) {
    auto [name, conn] = fresh_database();
    const std::int64_t source_id = stored(conn, opc_source("tarvo", "opc.tcp://a:1"));
    EXPECT_EQ(get_tag(conn, "2:T1"), std::nullopt);
    EXPECT_EQ(get_tag(conn, "2:T1", source_id), std::nullopt);

    TagInfo tag = tag_of("2:T1", source_id);
    tag.source_tagname = "ns=2;s=T1";
    ASSERT_TRUE(insert_new_tag(conn, tag).ok);
    ASSERT_TRUE(tag.tag_id.has_value());
    EXPECT_GT(*tag.tag_id, 0);  // 0 means "not archived" to the worker

    const std::optional<TagInfo> found = get_tag(conn, "2:T1", source_id);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->tag_id, tag.tag_id);
    EXPECT_EQ(found->source_id, source_id);
    EXPECT_EQ(found->source_tagname, "ns=2;s=T1");
    EXPECT_EQ(get_tag(conn, "2:T1")->tag_id, tag.tag_id);  // the only tag of that name
    EXPECT_EQ(get_tag(conn, "2:t1", source_id), std::nullopt);
    EXPECT_EQ(get_tag(conn, "2:T1", source_id + 1), std::nullopt);

    TagInfo twin = tag_of("2:T1", source_id);
    const InsertResult again = insert_new_tag(conn, twin);
    EXPECT_FALSE(again.ok);
    EXPECT_NE(again.message.find("ts_tag_name_per_source"), std::string::npos) << again.message;
    EXPECT_EQ(twin.tag_id, std::nullopt);

    TagInfo unknown_source = tag_of("2:T3", 999);
    EXPECT_FALSE(insert_new_tag(conn, unknown_source).ok);
}

TEST(TsvaultTag, EachSourceHasItsOwnTagOfAName) {
    auto [name, conn] = fresh_database();
    const std::int64_t first = stored(conn, opc_source("tarvo", "opc.tcp://a:1"));
    const std::int64_t second = stored(conn, opc_source("tarvo", "opc.tcp://b:2"));
    TagInfo of_second = tag_of("2:T1.CV1", second);
    TagInfo of_first = tag_of("2:T1.CV1", first);
    ASSERT_TRUE(insert_new_tag(conn, of_second).ok);
    ASSERT_TRUE(insert_new_tag(conn, of_first).ok);
    EXPECT_NE(of_first.tag_id, of_second.tag_id);
    EXPECT_EQ(get_tag(conn, "2:T1.CV1", first)->tag_id, of_first.tag_id);
    EXPECT_EQ(get_tag(conn, "2:T1.CV1", second)->tag_id, of_second.tag_id);
    // Without a source: the oldest tag of the name while no tag without a source has it...
    EXPECT_EQ(get_tag(conn, "2:T1.CV1")->tag_id, of_second.tag_id);

    // ...and the tag without a source once there is one, which stays unique among its kind.
    TagInfo unsourced = tag_of("2:T1.CV1", std::nullopt);
    ASSERT_TRUE(insert_new_tag(conn, unsourced).ok);
    EXPECT_EQ(get_tag(conn, "2:T1.CV1")->tag_id, unsourced.tag_id);
    EXPECT_EQ(get_tag(conn, "2:T1.CV1")->source_id, std::nullopt);
    TagInfo unsourced_twin = tag_of("2:T1.CV1", std::nullopt);
    const InsertResult refused = insert_new_tag(conn, unsourced_twin);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.message.find("ts_tag_name_without_source"), std::string::npos)
        << refused.message;
    EXPECT_EQ(conn.exec("SELECT count(*) FROM ts_tag").get_int8(0, 0), 3);
}

TEST(TsvaultNames, InjectionShapedNamesAreStoredAndFoundVerbatim) {
    auto [name, conn] = fresh_database();
    const std::vector<std::string> names{
        "2:T1'; DROP TABLE ts_value; --",
        "2:\"quoted\"",
        "2:back\\slash\\",
        "2:semi;colon",
        "2:{a,b}",
        "NULL",
        "2:$1 %s ?",
        "2:E'\\x27'",
        "2:温度",
        "",
    };
    for (const std::string& node : names) {
        SCOPED_TRACE(node);
        TagInfo tag{.tag_name = node,
                    .source_id = std::nullopt,
                    .source_tagname = node,
                    .tag_id = std::nullopt};
        ASSERT_TRUE(insert_new_tag(conn, tag).ok);
        const std::optional<TagInfo> found = get_tag(conn, node);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->tag_name, node);
        EXPECT_EQ(found->source_tagname, node);
        EXPECT_EQ(found->tag_id, tag.tag_id);

        const std::int64_t source_id = stored(conn, opc_source(node, node));
        const std::vector<SourceInfo> sources =
            get_sources(conn, {.names = {node}, .status = {}, .protocol = {}});
        ASSERT_EQ(sources.size(), 1u);
        EXPECT_EQ(sources[0].source_id, source_id);
        EXPECT_EQ(sources[0].endpoint, node);
    }
    EXPECT_EQ(conn.exec("SELECT count(*) FROM ts_tag").get_int8(0, 0),
              static_cast<std::int64_t>(names.size()));
    EXPECT_EQ(conn.exec("SELECT to_regclass('ts_value') IS NOT NULL").get(0, 0), "t");

    // PostgreSQL text cannot hold NUL; such a name is refused, not cut short.
    TagInfo nul{.tag_name = std::string("2:T\0X", 5),
                .source_id = std::nullopt,
                .source_tagname = "x",
                .tag_id = std::nullopt};
    EXPECT_THROW(insert_new_tag(conn, nul), std::invalid_argument);
    EXPECT_EQ(get_tag(conn, "2:T"), std::nullopt);
}

}  // namespace
}  // namespace tsvault::test
