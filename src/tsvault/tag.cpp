#include "tsvault/tag.hpp"

namespace tsvault {

namespace {

constexpr const char* tag_columns =
    "SELECT tag_id, tag_name, source_id, source_tagname FROM ts_tag";

std::optional<TagInfo> first_tag(const Result& rows) {
    if (rows.rows() == 0) {
        return std::nullopt;
    }
    TagInfo tag{
        .tag_name = std::string(rows.get(0, 1)),
        .source_id = std::nullopt,
        .source_tagname = std::string(rows.get(0, 3)),
        .tag_id = rows.get_int8(0, 0),
    };
    if (!rows.is_null(0, 2)) {
        tag.source_id = rows.get_int8(0, 2);
    }
    return tag;
}

}  // namespace

std::optional<TagInfo> get_tag(Connection& conn, const std::string& tag_name) {
    // false sorts before true: the tag without a source first, then the oldest.
    return first_tag(conn.exec(std::string(tag_columns) +
                                   " WHERE tag_name = $1"
                                   " ORDER BY source_id IS NOT NULL, tag_id LIMIT 1",
                               {Param::text(tag_name)}));
}

std::optional<TagInfo> get_tag(Connection& conn, const std::string& tag_name,
                               std::int64_t source_id) {
    return first_tag(conn.exec(std::string(tag_columns) + " WHERE tag_name = $1 AND source_id = $2",
                               {Param::text(tag_name), Param::int8(source_id)}));
}

InsertResult insert_new_tag(Connection& conn, TagInfo& tag) {
    try {
        const Result inserted = conn.exec(
            "INSERT INTO ts_tag (tag_name, source_id, source_tagname) VALUES ($1, $2, $3)"
            " RETURNING tag_id",
            {Param::text(tag.tag_name), tag.source_id ? Param::int8(*tag.source_id) : Param::null(),
             Param::text(tag.source_tagname)});
        tag.tag_id = inserted.get_int8(0, 0);
        return {.ok = true, .message = {}};
    } catch (const StatementError& error) {
        return {.ok = false, .message = error.what()};
    }
}

}  // namespace tsvault
