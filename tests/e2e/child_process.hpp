#pragma once
// A program started by a test: its stdin and stdout are pipes the test drives line by line, its
// stderr goes to a file the test reads whenever it likes. The destructor kills what is still
// running, so a failing test leaves no process behind.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

class ChildProcess {
  public:
    // extra_environment: "NAME=value" entries, each replacing a variable of that name.
    ChildProcess(const std::vector<std::string>& argv,
                 const std::vector<std::string>& extra_environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return _pid; }
    void send_line(const std::string& line);
    void close_stdin();
    // The next line of stdout, without its newline; nothing when none came within timeout or the
    // program closed its stdout.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    void signal(int number);
    // The exit status (128 + signal number for a killed program) once it has ended.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();
    std::string stderr_text() const;
    // User plus system processor time the program has used so far, all its threads together (to
    // the kernel's clock tick).
    std::chrono::nanoseconds cpu_time() const;

  private:
    pid_t _pid = -1;
    int _stdin = -1;
    int _stdout = -1;
    std::string _stderr_path;
    std::string _pending;
    std::optional<int> _status;
};

}  // namespace e2e
