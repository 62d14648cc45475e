#include "tsvault/tsdata.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "tsvault/tag.hpp"

namespace tsvault {

std::int64_t write_tsdata(Connection& conn, std::span<const std::int64_t> tag_ids,
                          std::span<const double> values, Timestamp time) {
    if (tag_ids.size() != values.size()) {
        throw std::invalid_argument("write_tsdata: " + std::to_string(tag_ids.size()) +
                                    " tag ids but " + std::to_string(values.size()) +
                                    " values; nothing written");
    }
    if (tag_ids.empty()) {
        return 0;
    }
    // Both lists travel as binary arrays and unnest pairs them row by row, so a call is one
    // statement however many values it carries, and every double arrives bit for bit.
    return conn
        .exec(
            "INSERT INTO ts_value (tag_id, time, value)"
            " SELECT pass.tag_id, $3, pass.value FROM unnest($1::bigint[], $2::float8[])"
            " AS pass (tag_id, value) ON CONFLICT DO NOTHING",
            {Param::int8_array(tag_ids), Param::float8_array(values), Param::timestamptz(time)})
        .affected_rows();
}

std::int64_t write_tsdata(Connection& conn, std::span<const std::int64_t> tag_ids,
                          std::span<const double> values) {
    return write_tsdata(conn, tag_ids, values, current_time());
}

std::int64_t write_tsdata(Connection& conn, std::span<const TsValue> rows) {
    if (rows.empty()) {
        return 0;
    }
    // Four parallel binary arrays, unnested row by row, so a call is one statement however many
    // values it carries. A status travels as a bigint, which holds every 32-bit code exactly.
    // ON CONFLICT DO NOTHING also skips a row that repeats the (tag, time) of an earlier row of
    // the same call; unnest yields the rows in order, so the first of them is the one stored.
    std::vector<std::int64_t> tag_ids;
    std::vector<Timestamp> times;
    std::vector<double> values;
    std::vector<std::int64_t> statuses;
    tag_ids.reserve(rows.size());
    times.reserve(rows.size());
    values.reserve(rows.size());
    statuses.reserve(rows.size());
    for (const TsValue& row : rows) {
        tag_ids.push_back(row.tag_id);
        times.push_back(row.time);
        values.push_back(row.value);
        statuses.push_back(row.status);
    }
    return conn
        .exec(
            "INSERT INTO ts_value (tag_id, time, value, status)"
            " SELECT * FROM unnest($1::bigint[], $2::timestamptz[], $3::float8[], $4::bigint[])"
            " ON CONFLICT DO NOTHING",
            {Param::int8_array(tag_ids), Param::timestamptz_array(times),
             Param::float8_array(values), Param::int8_array(statuses)})
        .affected_rows();
}

namespace {

// 2026-12-13T10:28:18.250000Z
std::string iso_text(Timestamp time) {
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss clock(time - day);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()),
                  static_cast<long long>(clock.subseconds().count()));
    return text;
}

}  // namespace

std::vector<TsPoint> read_tsdata(Connection& conn, const std::string& tag_name, Timestamp from,
                                 Timestamp to) {
    if (from > to) {
        throw std::invalid_argument("read_tsdata: the span starts at " + iso_text(from) +
                                    ", after its end " + iso_text(to));
    }
    const std::optional<TagInfo> tag = get_tag(conn, tag_name);
    if (!tag) {
        throw Error("no tag named \"" + tag_name + "\" in the archive");
    }
    // The primary key (tag_id, time) serves the range and the order. Times travel back as whole
    // microseconds since 1970, exact, instead of as text in the session's time zone.
    const Result rows = conn.exec(
        "SELECT (extract(epoch FROM time) * 1000000)::bigint, value, status FROM ts_value"
        " WHERE tag_id = $1 AND time BETWEEN $2 AND $3 ORDER BY time",
        {Param::int8(*tag->tag_id), Param::timestamptz(from), Param::timestamptz(to)});
    std::vector<TsPoint> points;
    points.reserve(static_cast<std::size_t>(rows.rows()));
    for (int row = 0; row < rows.rows(); ++row) {
        points.push_back({Timestamp(std::chrono::microseconds(rows.get_int8(row, 0))),
                          rows.get_float8(row, 1),
                          static_cast<std::uint32_t>(rows.get_int8(row, 2))});
    }
    return points;
}

}  // namespace tsvault
