// uaarchiver export, run as the real program against values stored in a throwaway cluster: the
// CSV it writes, byte for byte, and how it refuses bad input without leaving anything half written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shared_cluster.hpp"
#include "tsvault/tag.hpp"
#include "tsvault/tsdata.hpp"

extern char** environ;

namespace tsvault::test {
namespace {

namespace fs = std::filesystem;

struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Runs uaarchiver with these arguments, its standard output and error going to files in scratch.
ProgramRun run_uaarchiver(const std::vector<std::string>& args, const fs::path& scratch) {
    std::vector<std::string> words{UAARCHIVER_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const fs::path out = scratch / "stdout", err = scratch / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ProgramRun run;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return run;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = read_text(out);
    run.err = read_text(err);
    return run;
}

// 2025-12-12T16:00:00Z plus micros.
Timestamp at(std::int64_t micros) {
    return Timestamp(std::chrono::microseconds(1'765'555'200'000'000 + micros));
}

class UaarchiverExport : public ::testing::Test {
  protected:
    UaarchiverExport() : db(fresh_database()) {
        scratch = fs::path(SCRATCH_DIR) / db.name;
        fs::remove_all(scratch);
        fs::create_directories(scratch / "out");
        std::ofstream(scratch / "password") << shared_cluster().password() << "\n";
        const std::int64_t cv1 = new_tag("2:T1.CV1"), mv1 = new_tag("2:T1.MV1");
        // Out of time order, next to another tag's value and just outside the span on both sides.
        const std::vector<TsValue> rows{
            {.tag_id = cv1, .time = at(3'000'000), .value = 1e300, .status = 0xFFFFFFFF},
            {.tag_id = cv1, .time = at(999), .value = 1.5, .status = 0},
            {.tag_id = cv1, .time = at(10'000'000), .value = 7.0, .status = 0},
            {.tag_id = cv1, .time = at(-1), .value = 8.0, .status = 0},
            {.tag_id = cv1, .time = at(1'250'000), .value = -0.1, .status = 0x40900000},
            {.tag_id = mv1, .time = at(1'250'000), .value = 99.0, .status = 0},
            {.tag_id = cv1,
             .time = at(2'500'000),
             .value = std::numeric_limits<double>::quiet_NaN(),
             .status = 0x80310000},
        };
        EXPECT_EQ(write_tsdata(db.conn, rows), 7);
    }

    std::int64_t new_tag(const std::string& name) {
        TagInfo tag{.tag_name = name,
                    .source_id = std::nullopt,
                    .source_tagname = name,
                    .tag_id = std::nullopt};
        EXPECT_TRUE(insert_new_tag(db.conn, tag).ok);
        return tag.tag_id.value_or(0);
    }

    // The archive database options pointing at this test's database.
    std::vector<std::string> tsdb_args(const std::string& dbname) const {
        const TestCluster& cluster = shared_cluster();
        return {"--tsdb-host",          cluster.host(),
                "--tsdb-port",          std::to_string(cluster.port()),
                "--tsdb-user",          cluster.user(),
                "--tsdb-dbname",        dbname,
                "--tsdb-password-file", (scratch / "password").string()};
    }

    std::vector<std::string> export_args(std::vector<std::string> args) const {
        args.insert(args.begin(), "export");
        const std::vector<std::string> tsdb = tsdb_args(db.name);
        args.insert(args.end(), tsdb.begin(), tsdb.end());
        return args;
    }

    FreshDatabase db;
    fs::path scratch;
};

// Both ends are included; the time is cut to the millisecond; values read back as the same
// double; the status is the full code in hex. The span starts at the same instant written with
// an offset.
constexpr const char* expected_csv =
    "time,tag,value,status\n"
    "2025-12-12T16:00:00.000Z,2:T1.CV1,1.5,0x00000000\n"
    "2025-12-12T16:00:01.250Z,2:T1.CV1,-0.1,0x40900000\n"
    "2025-12-12T16:00:02.500Z,2:T1.CV1,nan,0x80310000\n"
    "2025-12-12T16:00:03.000Z,2:T1.CV1,1e+300,0xFFFFFFFF\n";

const std::vector<std::string> span{
    "--tag", "2:T1.CV1", "--from", "2025-12-12T18:00:00+02:00", "--to", "2025-12-12T16:00:03.000Z"};

TEST_F(UaarchiverExport, WritesOneTagsValuesInTheSpanAsCsvToStandardOutput) {
    const ProgramRun run = run_uaarchiver(export_args(span), scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected_csv);
    EXPECT_EQ(run.err, "");
}

TEST_F(UaarchiverExport, WritesTheSameCsvToAFileReplacingWhatWasThere) {
    const fs::path file = scratch / "out" / "cv1.csv";
    std::ofstream(file) << "old\n";
    std::vector<std::string> args = span;
    args.insert(args.end(), {"--csv", file.string()});
    const ProgramRun run = run_uaarchiver(export_args(args), scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_text(file), expected_csv);
    EXPECT_EQ(listing(scratch / "out"), std::set<std::string>{"cv1.csv"});
}

TEST_F(UaarchiverExport, AnEmptySpanGivesTheHeaderOnly) {
    const ProgramRun run =
        run_uaarchiver(export_args({"--tag", "2:T1.CV1", "--from", "2025-12-12T16:00:00.001Z",
                                    "--to", "2025-12-12T16:00:01.249999Z"}),
                       scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "time,tag,value,status\n");
}

TEST_F(UaarchiverExport, BadInputIsOneLineOnStandardErrorStatusOneAndNothingWritten) {
    const std::string empty_db = shared_cluster().create_database("no_archive");
    struct Case {
        std::string what;
        std::vector<std::string> args;  // after "export", before the database options
        std::vector<std::string> tsdb;  // the database options
        std::vector<std::string> said;  // parts of the message
    };
    const std::string from = "2025-12-12T16:00:00Z", to = "2025-12-12T16:00:10Z";
    std::vector<std::string> unreachable = tsdb_args(db.name);
    unreachable[3] = "1";  // nothing listens on port 1
    const std::vector<Case> cases{
        {"no tag", {"--from", from, "--to", to}, tsdb_args(db.name), {"--tag"}},
        {"no from", {"--tag", "2:T1.CV1", "--to", to}, tsdb_args(db.name), {"--from"}},
        {"unparsable time",
         {"--tag", "2:T1.CV1", "--from", "yesterday", "--to", to},
         tsdb_args(db.name),
         {"--from", "yesterday"}},
        {"time without a zone",
         {"--tag", "2:T1.CV1", "--from", from, "--to", "2025-12-12T16:00:10"},
         tsdb_args(db.name),
         {"--to", "2025-12-12T16:00:10"}},
        {"impossible date",
         {"--tag", "2:T1.CV1", "--from", "2025-02-29T00:00:00Z", "--to", to},
         tsdb_args(db.name),
         {"2025-02-29T00:00:00Z"}},
        {"from after to",
         {"--tag", "2:T1.CV1", "--from", to, "--to", from},
         tsdb_args(db.name),
         {from, to}},
        {"unknown tag",
         {"--tag", "2:T1.XV9", "--from", from, "--to", to},
         tsdb_args(db.name),
         {"2:T1.XV9"}},
        {"unreachable database",
         {"--tag", "2:T1.CV1", "--from", from, "--to", to},
         unreachable,
         {"127.0.0.1:1", "no server answers"}},
        {"database without an archive",
         {"--tag", "2:T1.CV1", "--from", from, "--to", to},
         tsdb_args(empty_db),
         {empty_db, "no archive"}},
        {"unknown option", {"--tags", "2:T1.CV1"}, tsdb_args(db.name), {"tags"}},
    };
    const fs::path file = scratch / "out" / "cv1.csv";
    std::ofstream(file) << "old\n";
    for (const Case& c : cases) {
        // To standard output, and over an existing file that must stay as it was.
        for (const bool to_file : {false, true}) {
            SCOPED_TRACE(c.what + (to_file ? " (--csv)" : ""));
            std::vector<std::string> args{"export"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.insert(args.end(), c.tsdb.begin(), c.tsdb.end());
            if (to_file) {
                args.insert(args.end(), {"--csv", file.string()});
            }
            const ProgramRun run = run_uaarchiver(args, scratch);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(run.err.starts_with("uaarchiver export: ")) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            for (const std::string& part : c.said) {
                EXPECT_NE(run.err.find(part), std::string::npos) << run.err;
            }
            EXPECT_EQ(read_text(file), "old\n");
            EXPECT_EQ(listing(scratch / "out"), std::set<std::string>{"cv1.csv"});
        }
    }
    // Reading created nothing in the database without an archive.
    Connection empty = open_connection(shared_cluster().settings(empty_db));
    EXPECT_FALSE(stored_schema_version(empty).has_value());
}

TEST_F(UaarchiverExport, AFileThatCannotBeWrittenIsRefusedAndLeavesNothing) {
    const fs::path missing = scratch / "missing";
    std::vector<std::string> args = span;
    args.insert(args.end(), {"--csv", (missing / "cv1.csv").string()});
    const ProgramRun run = run_uaarchiver(export_args(args), scratch);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("uaarchiver export: --csv: cannot write")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace tsvault::test
