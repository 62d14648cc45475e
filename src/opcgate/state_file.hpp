#pragma once
// What opcgate remembers of its groups across a restart: each group's tags in their order, with
// the last value the gateway knew and whether clients may write them. Kept in one small JSON file
// that is replaced as a whole (written beside it, then renamed), so a crash leaves either the old
// file or the new one.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace opcgate {

struct SavedTag {
    std::string tag;
    double value = 0.0;
    bool writable = false;
};

struct SavedGroup {
    std::string group;
    std::vector<SavedTag> tags;
    // The source time stamp of the saved values (OPC UA ticks); 0 when not known.
    std::int64_t stamp = 0;
};

class StateFile {
  public:
    static constexpr const char* file_name = "opcgate-groups.json";

    // Creates folder when it is missing; throws std::runtime_error naming it when that fails.
    explicit StateFile(const std::filesystem::path& folder);

    const std::filesystem::path& path() const { return _path; }
    // The groups saved last; no groups when there is no file yet. Throws std::runtime_error
    // naming the file and what is wrong when it cannot be read or is not a state file.
    std::vector<SavedGroup> load() const;
    // Replaces the file; throws std::runtime_error naming the file when it cannot be written.
    void save(const std::vector<SavedGroup>& groups) const;

  private:
    std::filesystem::path _path;
};

}  // namespace opcgate
