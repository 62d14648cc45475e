#include "tsvault/test_cluster.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tsvault::test {

namespace fs = std::filesystem;

namespace {

const fs::path postgres_bin = "/usr/lib/postgresql/15/bin";

bool as_root() {
    return geteuid() == 0;
}

// Runs a program to its end and returns its exit status and everything it printed. As root the
// program runs as the postgres system user, because PostgreSQL refuses to run as root.
struct Outcome {
    int status;
    std::string output;
};

Outcome run(std::vector<std::string> argv) {
    if (as_root()) {
        // Root's PATH may lack the sbin folders where runuser lives.
        const char* runuser = fs::exists("/usr/sbin/runuser") ? "/usr/sbin/runuser" : "runuser";
        argv.insert(argv.begin(), {runuser, "-u", "postgres", "--"});
    }
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    std::vector<char*> args;
    for (std::string& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
    }
    std::string output;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
        if (got > 0) {
            output.append(buffer, static_cast<std::size_t>(got));
        } else if (errno != EINTR) {
            break;
        }
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output};
}

void run_or_throw(const std::vector<std::string>& argv) {
    const Outcome outcome = run(argv);
    if (outcome.status != 0) {
        throw std::runtime_error(argv[0] + " failed (" + std::to_string(outcome.status) +
                                 "): " + outcome.output);
    }
}

std::string tool(const char* name) {
    return (postgres_bin / name).string();
}

void give_to_postgres(const fs::path& path) {
    if (!as_root()) {
        return;
    }
    const passwd* user = getpwnam("postgres");
    if (user == nullptr) {
        throw std::runtime_error("there is no postgres system user to run the test cluster");
    }
    if (chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) {
        throw std::runtime_error("chown " + path.string() + ": " + std::strerror(errno));
    }
}

// A port the kernel just handed out is free for the moment; a clash is caught by start.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const std::string error = std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        throw std::runtime_error("no free port: " + error);
    }
    close(fd);
    return ntohs(address.sin_port);
}

std::string random_hex(std::size_t length) {
    std::random_device device;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text.push_back("0123456789abcdef"[device() % 16]);
    }
    return text;
}

// Clusters of test runs that were killed before their destructor ran: stop their servers and
// remove them, so they do not pile up in the build folder.
void remove_abandoned(const fs::path& root) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root, error)) {
        std::ifstream owner_file(entry.path() / "owner.pid");
        pid_t owner = 0;
        if (!(owner_file >> owner) || owner == getpid() || kill(owner, 0) == 0 || errno != ESRCH) {
            continue;
        }
        run({tool("pg_ctl"), "-D", (entry.path() / "data").string(), "-m", "immediate", "-w",
             "stop"});
        fs::remove_all(entry.path(), error);
    }
}

// A fresh folder the postgres user can enter: under the build folder when possible, else in
// the system's temporary folder.
fs::path make_folder() {
    for (const fs::path& root :
         {fs::path(TSVAULT_TEST_CLUSTER_ROOT), fs::temp_directory_path() / "tsvault-clusters"}) {
        std::error_code error;
        fs::create_directories(root, error);
        if (error) {
            continue;
        }
        remove_abandoned(root);
        std::string pattern = (root / "cluster-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            continue;
        }
        const fs::path folder = pattern;
        give_to_postgres(folder);
        if (run({"test", "-w", folder.string()}).status == 0) {
            std::ofstream(folder / "owner.pid") << getpid() << '\n';
            return folder;
        }
        fs::remove_all(folder, error);
    }
    throw std::runtime_error("no folder for a test cluster that the postgres user can write");
}

}  // namespace

TestCluster::TestCluster() : TestCluster(Options{}) {}

TestCluster::TestCluster(Options options) {
    try {
        _init(options);
        _start_on_free_port();
    } catch (...) {
        std::error_code error;
        if (!_folder.empty()) {
            fs::remove_all(_folder, error);
        }
        throw;
    }
}

TestCluster::~TestCluster() {
    if (_running) {
        run({tool("pg_ctl"), "-D", _data.string(), "-m", "immediate", "-w", "stop"});
    }
    std::error_code error;
    fs::remove_all(_folder, error);
}

void TestCluster::_init(const Options& options) {
    _folder = make_folder();
    _data = _folder / "data";
    _log = _folder / "server.log";
    _password = "pw-" + random_hex(16);
    const fs::path password_file = _folder / "password";
    std::ofstream(password_file) << _password << '\n';
    give_to_postgres(password_file);
    run_or_throw({tool("initdb"), "-D", _data.string(), "-U", _user,
                  "--pwfile=" + password_file.string(), "-A", "scram-sha-256", "-E", "UTF8",
                  "--locale=C", "--no-sync"});
    fs::remove(password_file);
    // Only TCP on loopback: no socket file to place, and every client needs the password.
    std::ofstream config(_data / "postgresql.conf", std::ios::app);
    config << "listen_addresses = '127.0.0.1'\n"
           << "unix_socket_directories = ''\n"
           << "max_connections = 40\n"
           << "shared_buffers = 32MB\n"
           << "fsync = " << (options.fsync ? "on" : "off") << "\n"
           << "full_page_writes = " << (options.fsync ? "on" : "off") << "\n"
           << "lc_messages = 'C'\n"
           << "log_line_prefix = '%m [%p] db=%d '\n"
           << "log_statement = '" << (options.log_statements ? "all" : "none") << "'\n"
           << "log_parameter_max_length = 0\n";
    std::ofstream(_log).flush();
    give_to_postgres(_log);
}

void TestCluster::_start_on_free_port() {
    constexpr int attempts = 5;
    for (int attempt = 1;; ++attempt) {
        _port = free_port();
        try {
            start();
            return;
        } catch (const std::runtime_error&) {
            if (attempt == attempts) {
                throw;
            }
        }
    }
}

void TestCluster::start() {
    run_or_throw({tool("pg_ctl"), "-D", _data.string(), "-l", _log.string(), "-w", "-t", "30", "-o",
                  "-p " + std::to_string(_port), "start"});
    _running = true;
}

void TestCluster::stop() {
    run_or_throw({tool("pg_ctl"), "-D", _data.string(), "-m", "fast", "-w", "stop"});
    _running = false;
}

ConnSettings TestCluster::settings(const std::string& dbname) const {
    return ConnSettings{.host = _host,
                        .port = _port,
                        .user = _user,
                        .password = _password,
                        .dbname = dbname,
                        .autocommit = true};
}

std::string TestCluster::create_database(const std::string& prefix) {
    for (char c : prefix) {
        if (!(std::islower(static_cast<unsigned char>(c)) ||
              std::isdigit(static_cast<unsigned char>(c)) || c == '_')) {
            throw std::invalid_argument("database prefix must be lower case, digits or _");
        }
    }
    const std::string name = prefix + "_" + std::to_string(++_databases);
    Connection admin = open_connection(settings("postgres"));
    // CREATE DATABASE takes no parameters; the name was checked above.
    admin.exec("CREATE DATABASE " + name);
    return name;
}

std::size_t TestCluster::log_mark() const {
    return fs::file_size(_log);
}

std::vector<std::string> TestCluster::statements_since(std::size_t mark,
                                                       const std::string& dbname) const {
    std::ifstream log(_log);
    log.seekg(static_cast<std::streamoff>(mark));
    const std::string tag = " db=" + dbname + " ";
    std::vector<std::string> statements;
    bool continuing = false;
    std::string line;
    while (std::getline(log, line)) {
        // The server indents the further lines of a multi-line statement with a tab.
        if (!line.empty() && line[0] == '\t') {
            if (continuing) {
                statements.back() += "\n" + line.substr(1);
            }
            continue;
        }
        continuing = false;
        const std::size_t at_tag = line.find(tag);
        if (at_tag == std::string::npos) {
            continue;
        }
        const std::string message = line.substr(at_tag + tag.size());
        std::size_t text_at = std::string::npos;
        if (message.starts_with("LOG:  statement: ")) {
            text_at = std::strlen("LOG:  statement: ");
        } else if (message.starts_with("LOG:  execute ")) {
            text_at = message.find(": ", std::strlen("LOG:  execute "));
            text_at = text_at == std::string::npos ? text_at : text_at + 2;
        }
        if (text_at != std::string::npos) {
            statements.push_back(message.substr(text_at));
            continuing = true;
        }
    }
    return statements;
}

}  // namespace tsvault::test
