/*
 * Keeps the groups' saved tag values in one JSON file, file_name, inside a folder that the
 * constructor creates. The file holds a version and a groups array; each group has a name, a stamp
 * and its tags, each with an encoded value and a writable flag. load returns an empty list when no
 * file exists and turns any read or content error into one runtime_error naming the file. save
 * writes a sibling ".tmp" file and renames it over the real one, so an interrupted write leaves
 * the previous file in place.
 */
#include "state_file.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

#include <sstream>
#include <stdexcept>
#include <system_error>
#include "ctlkit/gate_protocol.hpp"

namespace opcgate {
namespace {

using nlohmann::json;
namespace gate = ctlkit::gate;

constexpr int format_version = 1;

}  // namespace

StateFile::StateFile(const std::filesystem::path& folder) : _path(folder / file_name) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw std::runtime_error("cannot create the state folder " + folder.string() + ": " +
                                 error.message());
    }
}

std::vector<SavedGroup> StateFile::load() const {
    std::ifstream file(_path);
    // An unopenable file is only treated as empty when it does not exist; otherwise, for example
    // when it cannot be read, load throws.
    if (!file) {
        if (!std::filesystem::exists(_path)) {
            return {};
        }
        throw std::runtime_error("cannot read the state file " + _path.string());
    }
    std::vector<SavedGroup> groups;
    try {
        json state = json::parse(file);
        // Files of any other format version are refused rather than guessed at.
        if (state.at("version").get<int>() != format_version) {
            throw std::invalid_argument("version " + state.at("version").dump() + " is unknown");
        }
        for (const json& group : state.at("groups")) {
            SavedGroup saved{
                group.at("group").get<std::string>(), {}, group.value("stamp", std::int64_t{0})};
            for (const json& tag : group.at("tags")) {
                saved.tags.push_back(SavedTag{tag.at("tag").get<std::string>(),
                                              gate::decode_value(tag.at("value"), "value"),
                                              tag.at("writable").get<bool>()});
            }
            // The name is checked after its tags are decoded, so a bad tag is reported first.
            if (saved.group.empty()) {
                throw std::invalid_argument("a group without a name");
            }
            groups.push_back(std::move(saved));
        }
    } catch (const std::exception& error) {
        throw std::runtime_error("the state file " + _path.string() +
                                 " is not readable: " + error.what());
    }
    return groups;
}

void StateFile::save(const std::vector<SavedGroup>& groups) const {
    json list = json::array();
    for (const SavedGroup& group : groups) {
        json tags = json::array();
        for (const SavedTag& tag : group.tags) {
            tags.push_back({{"tag", tag.tag},
                            {"value", gate::encode_value(tag.value)},
                            {"writable", tag.writable}});
        }
        list.push_back({{"group", group.group}, {"tags", std::move(tags)}, {"stamp", group.stamp}});
    }
    json state = {{"version", format_version}, {"groups", std::move(list)}};
    std::filesystem::path temporary = _path;
    temporary += ".tmp";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << state.dump() << '\n';
        // Flushing before the state check makes buffered write errors show up before the rename.
        file.flush();
        if (!file) {
            throw std::runtime_error("cannot write the state file " + temporary.string());
        }
    }
    std::error_code error;
    // Renaming replaces the old file, so a reader sees either the old content or the new.
    std::filesystem::rename(temporary, _path, error);
    if (error) {
        throw std::runtime_error("cannot replace the state file " + _path.string() + ": " +
                                 error.message());
    }
}

}  // namespace opcgate
