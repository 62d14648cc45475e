#include "tsvault/tag.hpp"

namespace tsvault {

std::optional<TagInfo> get_tag(Connection& conn, const std::string& tag_name) {
    const Result rows = conn.exec(
        "SELECT tag_id, tag_name, source_id, source_tagname FROM ts_tag WHERE tag_name = $1",
        {Param::text(tag_name)});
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
