// Writing values: one statement per call as the server sees it, all or nothing, once per tag and
// time stamp, every double and status code as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "shared_cluster.hpp"
#include "tsvault/tag.hpp"
#include "tsvault/tsdata.hpp"

namespace tsvault::test {
namespace {

std::vector<std::int64_t> new_tags(Connection& conn, int count) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < count; ++i) {
        const std::string name = "2:T" + std::to_string(i + 1);
        TagInfo tag{.tag_name = name,
                    .source_id = std::nullopt,
                    .source_tagname = name,
                    .tag_id = std::nullopt};
        EXPECT_TRUE(insert_new_tag(conn, tag).ok);
        ids.push_back(tag.tag_id.value());
    }
    return ids;
}

class TsvaultWrite : public ::testing::Test {
  protected:
    TsvaultWrite() : db(fresh_database()) {}
    std::vector<std::string> statements_since(std::size_t mark) {
        return shared_cluster().statements_since(mark, db.name);
    }
    FreshDatabase db;
};

TEST_F(TsvaultWrite, OneCallIsOneStatementOnTheServer) {
    const Result tags = db.conn.exec(
        "INSERT INTO ts_tag (tag_name, source_tagname)"
        " SELECT 'n' || g, 'n' || g FROM generate_series(1, 10000) AS g RETURNING tag_id");
    std::vector<std::int64_t> ids;
    for (int row = 0; row < tags.rows(); ++row) {
        ids.push_back(tags.get_int8(row, 0));
    }
    std::vector<double> values(ids.size());
    std::iota(values.begin(), values.end(), 0.5);
    for (const std::size_t count : {std::size_t{3}, ids.size()}) {
        SCOPED_TRACE(count);
        const std::size_t mark = shared_cluster().log_mark();
        EXPECT_EQ(write_tsdata(db.conn, std::span(ids).first(count),
                               std::span<const double>(values).first(count)),
                  static_cast<std::int64_t>(count));
        const std::vector<std::string> statements = statements_since(mark);
        ASSERT_EQ(statements.size(), 1u);
        EXPECT_TRUE(statements[0].starts_with("INSERT INTO ts_value")) << statements[0];
    }
}

TEST_F(TsvaultWrite, StoresEveryValueWithTheCallsTimeStamp) {
    const std::vector<std::int64_t> ids = new_tags(db.conn, 4);
    const std::vector<double> values{1.25, -3.0, 1e300, 0.1};
    const Timestamp before = current_time();
    EXPECT_EQ(write_tsdata(db.conn, ids, values), 4);
    const Timestamp after = current_time();

    const std::vector<StoredValue> rows = stored_values(db.conn);
    ASSERT_EQ(rows.size(), 4u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].tag_id, ids[i]);
        EXPECT_EQ(rows[i].value, values[i]);
        EXPECT_EQ(rows[i].micros, rows[0].micros);  // one time stamp for the whole call
    }
    EXPECT_GE(rows[0].micros, before.time_since_epoch().count());
    EXPECT_LE(rows[0].micros, after.time_since_epoch().count());
}

TEST_F(TsvaultWrite, ACallRepeatedWithItsTimeStampIsStoredOnce) {
    const std::vector<std::int64_t> ids = new_tags(db.conn, 2);
    const std::vector<double> first{1.0, 2.0};
    const std::vector<double> retry{9.0, 9.0};
    const Timestamp pass_time = Timestamp(std::chrono::microseconds(1'765'555'200'123'456));
    EXPECT_EQ(write_tsdata(db.conn, ids, first, pass_time), 2);
    EXPECT_EQ(write_tsdata(db.conn, ids, retry, pass_time), 0);

    const std::vector<StoredValue> rows = stored_values(db.conn);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].micros, 1'765'555'200'123'456);  // microseconds survive the round trip
    EXPECT_EQ(rows[0].value, 1.0);
    EXPECT_EQ(rows[1].value, 2.0);
}

TEST_F(TsvaultWrite, NaNAndInfinitiesAreStoredAsTheyAre) {
    const std::vector<double> values{
        std::numeric_limits<double>::quiet_NaN(),  std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),  -0.0,
        std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max()};
    const std::vector<std::int64_t> ids = new_tags(db.conn, static_cast<int>(values.size()));
    ASSERT_EQ(write_tsdata(db.conn, ids, values), static_cast<std::int64_t>(values.size()));

    const std::vector<StoredValue> rows = stored_values(db.conn);
    ASSERT_EQ(rows.size(), values.size());
    EXPECT_TRUE(std::isnan(rows[0].value));
    for (std::size_t i = 1; i < values.size(); ++i) {
        EXPECT_EQ(rows[i].value, values[i]) << i;
        EXPECT_EQ(std::signbit(rows[i].value), std::signbit(values[i])) << i;
    }
}

TEST_F(TsvaultWrite, RefusedCallsWriteNothing) {
    const std::vector<std::int64_t> ids = new_tags(db.conn, 2);
    const std::size_t mark = shared_cluster().log_mark();
    // Lists of different lengths never reach the server.
    EXPECT_THROW(write_tsdata(db.conn, ids, std::vector<double>{1.0}), std::invalid_argument);
    EXPECT_THROW(write_tsdata(db.conn, std::span(ids).first(1), std::vector<double>{1.0, 2.0}),
                 std::invalid_argument);
    EXPECT_EQ(write_tsdata(db.conn, {}, {}), 0);
    EXPECT_TRUE(statements_since(mark).empty());

    // A tag id that does not exist (0 never does) fails the whole statement.
    const std::vector<std::int64_t> with_unknown{ids[0], 0, ids[1]};
    try {
        write_tsdata(db.conn, with_unknown, std::vector<double>{1.0, 2.0, 3.0});
        FAIL() << "a value for tag id 0 was accepted";
    } catch (const StatementError& error) {
        EXPECT_EQ(error.sqlstate(), "23503") << error.what();  // foreign key violation
    }
    EXPECT_TRUE(stored_values(db.conn).empty());
    EXPECT_EQ(write_tsdata(db.conn, ids, std::vector<double>{1.0, 2.0}), 2);
}

TEST_F(TsvaultWrite, ATagTwiceInOneCallKeepsItsFirstValue) {
    const std::vector<std::int64_t> ids = new_tags(db.conn, 1);
    const std::vector<std::int64_t> twice{ids[0], ids[0]};
    EXPECT_EQ(write_tsdata(db.conn, twice, std::vector<double>{1.0, 2.0}), 1);
    const std::vector<StoredValue> rows = stored_values(db.conn);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].value, 1.0);
}

Timestamp at(std::int64_t micros) {
    return Timestamp(std::chrono::microseconds(micros));
}

constexpr std::int64_t t0 = 1'765'555'200'123'456;

TEST_F(TsvaultWrite, RowsKeepTheirOwnTimeValueAndEveryBitOfTheirStatus) {
    // Good, Good with a sub-code, Uncertain, UncertainLastUsableValue, Bad, BadNoCommunication,
    // and the largest code: the top bits must not turn negative or be cut off.
    const std::vector<std::uint32_t> statuses{0x00000000, 0x00A30000, 0x40000000, 0x40900000,
                                              0x80000000, 0x80310000, 0xFFFFFFFF};
    const std::vector<std::int64_t> ids = new_tags(db.conn, 2);
    std::vector<TsValue> rows;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        rows.push_back({.tag_id = ids[i % 2],
                        .time = at(t0 + static_cast<std::int64_t>(i)),
                        .value = 0.5 + static_cast<double>(i),
                        .status = statuses[i]});
    }
    const std::size_t mark = shared_cluster().log_mark();
    EXPECT_EQ(write_tsdata(db.conn, rows), static_cast<std::int64_t>(rows.size()));
    const std::vector<std::string> statements = statements_since(mark);
    ASSERT_EQ(statements.size(), 1u);
    EXPECT_TRUE(statements[0].starts_with("INSERT INTO ts_value")) << statements[0];

    const std::vector<StoredValue> stored = stored_values(db.conn);
    ASSERT_EQ(stored.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stored[i].tag_id, rows[i].tag_id);
        EXPECT_EQ(stored[i].micros, t0 + static_cast<std::int64_t>(i));
        EXPECT_EQ(stored[i].value, rows[i].value);
        EXPECT_EQ(stored[i].status, static_cast<std::int64_t>(statuses[i]));
    }
    // The older call stores Good.
    EXPECT_EQ(write_tsdata(db.conn, ids, std::vector<double>{1.0, 2.0}, at(t0 - 1)), 2);
    EXPECT_EQ(stored_values(db.conn)[0].status, 0);
}

TEST_F(TsvaultWrite, AValueAlreadyStoredAtItsTimeIsSkippedAndARetryIsStoredOnce) {
    const std::vector<std::int64_t> ids = new_tags(db.conn, 2);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<TsValue> first{{.tag_id = ids[0], .time = at(t0), .value = 1.0, .status = 0},
                                     {.tag_id = ids[1], .time = at(t0), .value = nan, .status = 0}};
    EXPECT_EQ(write_tsdata(db.conn, first), 2);
    EXPECT_EQ(write_tsdata(db.conn, first), 0);  // a retried call

    // A later poll: one value seen before (same source time, even with a new value or status),
    // one new; within the call a (tag, time) given twice is stored once, the first one.
    const std::vector<TsValue> next{
        {.tag_id = ids[0], .time = at(t0), .value = 9.0, .status = 0x80000000},
        {.tag_id = ids[0], .time = at(t0 + 1), .value = 2.0, .status = 0x40900000},
        {.tag_id = ids[0], .time = at(t0 + 1), .value = 3.0, .status = 0},
        {.tag_id = ids[1], .time = at(t0 + 1), .value = 4.0, .status = 0}};
    EXPECT_EQ(write_tsdata(db.conn, next), 2);

    const std::vector<StoredValue> stored = stored_values(db.conn);
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[0].value, 1.0);
    EXPECT_EQ(stored[0].status, 0);
    EXPECT_TRUE(std::isnan(stored[1].value));
    EXPECT_EQ(stored[2].value, 2.0);
    EXPECT_EQ(stored[2].status, 0x40900000);
    EXPECT_EQ(stored[3].value, 4.0);
    EXPECT_EQ(write_tsdata(db.conn, std::span<const TsValue>{}), 0);
}

TEST_F(TsvaultWrite, AnUnknownTagIdStoresNothingOfTheCall) {
    const std::vector<std::int64_t> ids = new_tags(db.conn, 1);
    for (const std::int64_t unknown : {std::int64_t{0}, ids[0] + 1, std::int64_t{-1}}) {
        SCOPED_TRACE(unknown);
        const std::vector<TsValue> rows{
            {.tag_id = ids[0], .time = at(t0), .value = 1.0, .status = 0},
            {.tag_id = unknown, .time = at(t0), .value = 2.0, .status = 0}};
        try {
            write_tsdata(db.conn, rows);
            FAIL() << "a value for an unknown tag id was accepted";
        } catch (const StatementError& error) {
            EXPECT_EQ(error.sqlstate(), "23503") << error.what();  // foreign key violation
        }
        EXPECT_TRUE(stored_values(db.conn).empty());
    }
}

// Reading one tag over a span: the fixture's tag 2:T1 has values at t0 + 0, 10, 20, 30, 40
// microseconds (written out of order, in two calls), 2:T2 has values at the same times and in
// between; only 2:T1's come back.
class TsvaultRead : public TsvaultWrite {
  protected:
    TsvaultRead() {
        ids = new_tags(db.conn, 2);
        const auto row = [&](std::size_t tag, std::int64_t offset, std::uint32_t status) {
            return TsValue{.tag_id = ids[tag],
                           .time = at(t0 + offset),
                           .value = static_cast<double>(offset) + 0.25 * static_cast<double>(tag),
                           .status = status};
        };
        const std::vector<TsValue> later{row(0, 40, 0x80310000), row(0, 30, 0), row(1, 35, 0),
                                         row(1, 40, 0)};
        const std::vector<TsValue> earlier{row(1, 0, 0), row(0, 20, 0xFFFFFFFF), row(0, 0, 0),
                                           row(1, 5, 0x40000000), row(0, 10, 0x40900000)};
        write_tsdata(db.conn, later);
        write_tsdata(db.conn, earlier);
    }
    std::vector<std::int64_t> ids;
};

TEST_F(TsvaultRead, OneTagsValuesInTimeOrderWithTheirStatusBothBoundsIncluded) {
    struct Case {
        std::int64_t from;
        std::int64_t to;
        std::vector<std::int64_t> offsets;
    };
    const std::vector<Case> cases{
        {-1'000'000, 1'000'000, {0, 10, 20, 30, 40}},
        {0, 40, {0, 10, 20, 30, 40}},
        {10, 30, {10, 20, 30}},
        {11, 29, {20}},
        {20, 20, {20}},
        {21, 29, {}},
        {41, 1'000'000, {}},
        {-1'000'000, -1, {}},
    };
    const std::map<std::int64_t, std::uint32_t> status_at{
        {0, 0}, {10, 0x40900000}, {20, 0xFFFFFFFF}, {30, 0}, {40, 0x80310000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
        const std::vector<TsPoint> points =
            read_tsdata(db.conn, "2:T1", at(t0 + c.from), at(t0 + c.to));
        ASSERT_EQ(points.size(), c.offsets.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            const std::int64_t offset = c.offsets[i];
            EXPECT_EQ(points[i].time, at(t0 + offset));
            EXPECT_EQ(points[i].value, static_cast<double>(offset));
            EXPECT_EQ(points[i].status, status_at.at(offset));
        }
    }
}

TEST_F(TsvaultRead, ATagWithoutValuesGivesAnEmptyList) {
    TagInfo tag{.tag_name = "2:T1.empty",
                .source_id = std::nullopt,
                .source_tagname = "T1.empty",
                .tag_id = std::nullopt};
    ASSERT_TRUE(insert_new_tag(db.conn, tag).ok);
    EXPECT_TRUE(read_tsdata(db.conn, "2:T1.empty", at(t0 - 1'000'000), at(t0 + 1'000'000)).empty());
}

TEST_F(TsvaultRead, AnUnknownTagIsAnErrorNamingIt) {
    // Names count every character: neither another case nor a prefix of a stored name matches.
    for (const std::string name : {"2:T9", "2:t1", "2:T", ""}) {
        SCOPED_TRACE(name);
        try {
            read_tsdata(db.conn, name, at(t0), at(t0 + 40));
            FAIL() << "an unknown tag was read";
        } catch (const Error& error) {
            EXPECT_NE(std::string(error.what()).find("\"" + name + "\""), std::string::npos)
                << error.what();
        }
    }
}

TEST_F(TsvaultRead, AReversedSpanIsRefusedBeforeAnythingIsSentAndNamesBothEnds) {
    const std::size_t mark = shared_cluster().log_mark();
    try {
        read_tsdata(db.conn, "2:T1", at(t0 + 1), at(t0));
        FAIL() << "a reversed span was read";
    } catch (const std::invalid_argument& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("2025-12-12T16:00:00.123457Z"), std::string::npos) << message;
        EXPECT_NE(message.find("2025-12-12T16:00:00.123456Z"), std::string::npos) << message;
    }
    EXPECT_TRUE(statements_since(mark).empty());
}

}  // namespace
}  // namespace tsvault::test
