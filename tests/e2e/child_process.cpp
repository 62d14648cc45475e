/*
 * Starts a program with posix_spawnp and hands the test both ends of it: send_line writes through
 * a pipe into the child's stdin, read_line reads another pipe fed by its stdout, and stderr goes
 * to a temporary file that stderr_text reads back whole. The exit status is collected by polling
 * waitpid and kept in _status, so wait, running, signal and the destructor all work from the one
 * reaped result. The destructor kills a child that is still running, reaps it and removes the
 * stderr file.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

// posix_spawn calls return an error number instead of setting errno, so the result itself becomes
// the system_error's code.
void check(int result, const char* what) {
    if (result != 0) {
        throw std::system_error(result, std::generic_category(), what);
    }
}

// A normal exit gives its own code, and a kill by a signal gives 128 plus the signal number, the
// way a shell reports it: exit(3) gives 3, SIGKILL (9) gives 137.
int decode_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// This process's environment with `extra` laid over it: a name given twice would leave the child
// with whichever copy its own lookup finds first.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    // An entry without '=' makes find return npos, and substr then takes the whole entry as its
    // name.
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string inherited = *entry;
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& e) {
            return name_of(e) == name_of(inherited);
        });
        if (!replaced) {
            environment.push_back(inherited);
        }
    }
    // The extra entries come after the inherited ones, and an inherited entry whose name they
    // share has already been dropped.
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extra_environment) {
    int in[2];
    int out[2];
    // O_CLOEXEC keeps the parent's ends of both pipes out of the child; the dup2 file actions
    // below give the child its own copies on 0 and 1, which stay open across exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    // mkstemp replaces the XXXXXX in place and opens the new file, so the path kept here is the
    // real name used by stderr_text and unlinked by the destructor.
    char path[] = "/tmp/e2e-stderr-XXXXXX";
    int err = ::mkstemp(path);
    if (err < 0) {
        throw std::system_error(errno, std::generic_category(), "mkstemp");
    }
    _stderr_path = path;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);

    // posix_spawnp wants mutable char* arrays ending in nullptr, so argv and the environment are
    // copied into local strings; these must stay alive until the spawn call returns.
    std::vector<std::string> environment = child_environment(extra_environment);
    std::vector<char*> env_pointers;
    for (auto& entry : environment) {
        env_pointers.push_back(entry.data());
    }
    env_pointers.push_back(nullptr);
    std::vector<std::string> arguments = argv;
    std::vector<char*> arg_pointers;
    for (auto& argument : arguments) {
        arg_pointers.push_back(argument.data());
    }
    arg_pointers.push_back(nullptr);

    // The p variant looks argv[0] up in PATH, which lets tests run programs such as node or
    // prlimit by bare name.
    int result = ::posix_spawnp(&_pid, arg_pointers[0], &actions, nullptr, arg_pointers.data(),
                                env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    _stdin = in[1];
    _stdout = out[0];
    // The check comes only after the descriptors are closed and stored, so a failed spawn still
    // releases the child's ends before the exception leaves.
    check(result, arguments[0].c_str());
}

ChildProcess::~ChildProcess() {
    // The child is killed and then reaped through wait, so no zombie is left behind and _status
    // ends up set.
    if (running()) {
        ::kill(_pid, SIGKILL);
        wait(std::chrono::seconds(5));
    }
    close_stdin();
    if (_stdout >= 0) {
        ::close(_stdout);
    }
    ::unlink(_stderr_path.c_str());
}

// The loop resumes after partial writes and after EINTR, so the whole line plus its newline
// reaches the pipe before the call returns.
void ChildProcess::send_line(const std::string& line) {
    std::string bytes = line + "\n";
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::write(_stdin, bytes.data() + sent, bytes.size() - sent);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::system_error(errno, std::generic_category(), "write to child");
        }
        sent += static_cast<std::size_t>(n);
    }
}

void ChildProcess::close_stdin() {
    if (_stdin >= 0) {
        ::close(_stdin);
        _stdin = -1;
    }
}

// _pending keeps bytes read beyond the first newline, so one read can serve several later calls; a
// final piece with no newline stays there when end of file comes.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto newline = _pending.find('\n'); newline != std::string::npos) {
            std::string line = _pending.substr(0, newline);
            _pending.erase(0, newline + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd waiting{_stdout, POLLIN, 0};
        // Zero means a timeout and negative means an interrupted poll; both go back to the loop,
        // which returns once the deadline has passed.
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char bytes[65536];
        ssize_t n = ::read(_stdout, bytes, sizeof bytes);
        // A read of zero bytes means every writer of the pipe has closed it, normally because the
        // child has exited.
        if (n == 0) {
            return std::nullopt;
        }
        if (n > 0) {
            _pending.append(bytes, static_cast<std::size_t>(n));
        }
    }
}

void ChildProcess::signal(int number) {
    // Only a child not yet reaped gets the signal, so a pid the system may already have handed to
    // another process is never hit.
    if (running()) {
        ::kill(_pid, number);
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Once _status is set, waitpid is not called again; a reaped child can be waited for only
    // once, and later calls return the stored status.
    while (!_status) {
        int status = 0;
        pid_t done = ::waitpid(_pid, &status, WNOHANG);
        if (done == _pid) {
            _status = decode_status(status);
            break;
        }
        // With a timeout of zero, this makes exactly one WNOHANG check; running relies on that.
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return _status;
}

bool ChildProcess::running() {
    return !wait(std::chrono::milliseconds(0)).has_value();
}

std::string ChildProcess::stderr_text() const {
    // The file is read from its start on every call, so each call returns everything the child has
    // written to stderr so far.
    std::ifstream file(_stderr_path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::chrono::nanoseconds ChildProcess::cpu_time() const {
    std::ifstream file("/proc/" + std::to_string(_pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces; the fields after it are plain numbers,
    // utime and stime the 12th and 13th of them.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        throw std::runtime_error("cannot read the CPU time of process " + std::to_string(_pid));
    }
    std::istringstream fields(text.substr(close + 1));
    std::string skipped;
    for (int i = 0; i < 11; ++i) {
        fields >> skipped;
    }
    long long user = 0;
    long long system = 0;
    fields >> user >> system;
    // Clock ticks become nanoseconds: with 100 ticks per second, 250 ticks give 250 × 10⁹ / 100 =
    // 2.5 × 10⁹ ns, that is 2.5 s.
    return std::chrono::nanoseconds((user + system) * 1'000'000'000LL / ::sysconf(_SC_CLK_TCK));
}

}  // namespace e2e
