#include "node_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace interop {
namespace {

void make_folder(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    }
}

}  // namespace

std::string scripts_dir() {
    return INTEROP_SCRIPTS_DIR;
}

namespace {

// `node <script> <arguments...>`, once node-opcua is known to be installed.
std::vector<std::string> node_command(const std::string& script,
                                      const std::vector<std::string>& arguments) {
    if (access((scripts_dir() + "/node_modules/node-opcua").c_str(), F_OK) != 0) {
        throw std::runtime_error("node-opcua is not installed in " + scripts_dir() +
                                 " (run ./run deps)");
    }
    std::vector<std::string> command{"node", scripts_dir() + "/" + script};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

}  // namespace

NodeProcess::NodeProcess(const std::string& script, const std::vector<std::string>& arguments)
    : ChildProcess(node_command(script, arguments), scripts_dir()) {}

ChildProcess::ChildProcess(const std::vector<std::string>& command,
                           const std::string& working_dir) {
    std::string config = INTEROP_XDG_CONFIG_HOME;
    make_folder(config);
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    static std::atomic<int> started{0};
    log_path_ =
        config + "/child-" + std::to_string(getpid()) + "-" + std::to_string(started++) + ".log";
    int log_fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd < 0)
        throw std::runtime_error("cannot create " + log_path_);
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
        dup2(to_child[0], STDIN_FILENO);
        dup2(from_child[1], STDOUT_FILENO);
        dup2(log_fd, STDERR_FILENO);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        if (chdir(working_dir.c_str()) != 0)
            _exit(126);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(log_fd);
    close(to_child[0]);
    close(from_child[1]);
    stdin_fd_ = to_child[1];
    stdout_fd_ = from_child[0];
}

ChildProcess::~ChildProcess() {
    if (stdin_fd_ >= 0)
        close(stdin_fd_);
    if (pid_ > 0) {
        kill(pid_, SIGCONT);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (stdout_fd_ >= 0)
        close(stdout_fd_);
}

std::string ChildProcess::read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto newline = buffered_.find('\n');
        if (newline != std::string::npos) {
            auto line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("child process printed nothing in time");
        pollfd waiting{stdout_fd_, POLLIN, 0};
        int ready = poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            throw std::runtime_error("poll failed");
        if (ready <= 0)
            continue;
        char bytes[512];
        auto got = ::read(stdout_fd_, bytes, sizeof bytes);
        if (got <= 0)
            throw std::runtime_error("child process ended; its log:\n" + log());
        buffered_.append(bytes, static_cast<std::size_t>(got));
    }
}

std::string ChildProcess::log() const {
    std::ifstream file(log_path_);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void ChildProcess::write_line(const std::string& line) {
    std::string text = line + "\n";
    if (::write(stdin_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("cannot write to the child process");
    }
}

std::chrono::nanoseconds ChildProcess::cpu_time() const {
    std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces; the fields after it are plain numbers,
    // utime and stime the 12th and 13th of them.
    auto close = text.rfind(')');
    if (close == std::string::npos)
        throw std::runtime_error("cannot read the CPU time of process " + std::to_string(pid_));
    std::istringstream fields(text.substr(close + 1));
    std::string skipped;
    for (int i = 0; i < 11; ++i)
        fields >> skipped;
    long long user = 0;
    long long system = 0;
    fields >> user >> system;
    auto ticks = user + system;
    return std::chrono::nanoseconds(ticks * 1'000'000'000LL / sysconf(_SC_CLK_TCK));
}

int ChildProcess::wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {
uint16_t parse_port(const std::string& line) {
    auto port = std::strtoul(line.c_str(), nullptr, 10);
    if (port == 0 || port > 65535)
        throw std::runtime_error("node peer printed \"" + line + "\"");
    return static_cast<uint16_t>(port);
}
}  // namespace

// Loading node-opcua and creating its certificates at first start takes seconds on a busy
// machine, hence the generous start-up wait.
NodeServer::NodeServer(const std::vector<std::string>& options)
    : process_("server.js", options),
      port_(parse_port(process_.read_line(std::chrono::seconds(60)))) {}

std::string NodeServer::endpoint() const {
    return "opc.tcp://127.0.0.1:" + std::to_string(port_) + "/UA/Test";
}

void NodeServer::restart(std::chrono::milliseconds pause) {
    process_.write_line("restart " + std::to_string(pause.count()));
    parse_port(process_.read_line(pause + std::chrono::seconds(30)));
}

void NodeServer::freeze() {
    kill(process_.pid(), SIGSTOP);
}
void NodeServer::thaw() {
    kill(process_.pid(), SIGCONT);
}

}  // namespace interop
