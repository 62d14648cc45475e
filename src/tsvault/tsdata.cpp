#include "tsvault/tsdata.hpp"

#include <stdexcept>
#include <string>
#include <vector>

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

}  // namespace tsvault
