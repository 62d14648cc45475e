#pragma once
// Tags: one archived series each, found by their unique name.
#include <cstdint>
#include <optional>
#include <string>

#include "tsvault/conn.hpp"
#include "tsvault/source.hpp"

namespace tsvault {

struct TagInfo {
    std::string tag_name;
    // The source the tag belongs to; none when the tag was registered without one.
    std::optional<std::int64_t> source_id;
    std::string source_tagname;
    // Set by insert_new_tag, read from the stored record by get_tag. Stored ids start at 1.
    std::optional<std::int64_t> tag_id;
};

// The tag stored under exactly this name (case and every character count), or nullopt.
std::optional<TagInfo> get_tag(Connection& conn, const std::string& tag_name);

// Stores a new tag and sets tag.tag_id when ok. A name already stored, or a source id that does
// not exist, gives ok == false with the server's message; a connection failure throws.
InsertResult insert_new_tag(Connection& conn, TagInfo& tag);

}  // namespace tsvault
