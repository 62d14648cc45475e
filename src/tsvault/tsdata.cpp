#include "tsvault/tsdata.hpp"

#include <stdexcept>
#include <string>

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

}  // namespace tsvault
