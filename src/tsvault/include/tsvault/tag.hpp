#pragma once
// Tags: one archived series each. A tag belongs to its source: a name is unique per source, so
// two sources may each have a tag "2:T1.CV1"; tags registered without a source are unique among
// themselves by name.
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

// The tag of this name (case and every character count) registered without a source; when there
// is none, the oldest tag of this name (lowest tag_id) of any source; nullopt when no tag has
// this name. A client that archives several sources looks its tags up with the source id.
std::optional<TagInfo> get_tag(Connection& conn, const std::string& tag_name);

// The tag of this name that belongs to the source source_id, or nullopt.
std::optional<TagInfo> get_tag(Connection& conn, const std::string& tag_name,
                               std::int64_t source_id);

// Stores a new tag and sets tag.tag_id when ok. A name already stored for the same source (or,
// for a tag without a source, among the tags without one), or a source id that does not exist,
// gives ok == false with the server's message; a connection failure throws.
InsertResult insert_new_tag(Connection& conn, TagInfo& tag);

}  // namespace tsvault
