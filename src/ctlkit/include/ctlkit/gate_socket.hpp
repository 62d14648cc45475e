#pragma once
// The few socket and signal operations that the gateway task and opcgate share: loopback TCP with
// Nagle off (one small message per step each way), and SIGINT/SIGTERM as a pollable descriptor so
// that neither side needs a global flag set from a signal handler.
#include <chrono>
#include <csignal>
#include <string>

namespace ctlkit::gate {

// Owns one file descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : _fd(other._fd) { other._fd = -1; }
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return _fd; }
    explicit operator bool() const { return _fd >= 0; }
    void reset();

  private:
    int _fd = -1;
};

// Throws std::system_error naming the address.
Fd connect_tcp(const std::string& host, int port);
Fd listen_tcp(const std::string& host, int port);
// Accepts one pending connection (non-blocking, Nagle off); an empty Fd when none is waiting
// (errno EAGAIN) or accept fails (errno says why).
Fd accept_tcp(int listener);
int local_port(int socket);
void set_nonblocking(int fd);

// Writes everything, waiting while the socket is full; false when the peer is gone.
bool send_all(int fd, const std::string& bytes);

// Blocks SIGINT and SIGTERM in the calling thread (and in threads it starts afterwards) and
// delivers them through a descriptor that becomes readable; the old mask returns on destruction.
class SignalWatch {
  public:
    SignalWatch();
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    int fd() const { return _fd.get(); }
    // True when a signal has arrived (it is consumed); waits at most timeout for one.
    bool wait(std::chrono::milliseconds timeout);

  private:
    Fd _fd;
    sigset_t _old_mask{};
};

}  // namespace ctlkit::gate
