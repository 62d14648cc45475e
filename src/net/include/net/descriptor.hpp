#pragma once
// One owned file descriptor, closed when its owner goes, and the few calls that act on any socket.
#include <sys/socket.h>

namespace net {

class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : _fd(fd) {}
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept : _fd(other._fd) { other._fd = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return _fd; }
    explicit operator bool() const { return _fd >= 0; }
    void reset();

  private:
    int _fd = -1;
};

// A TCP socket of the address family (AF_INET, AF_INET6), close-on-exec; empty when the system
// gives none (errno says why).
Descriptor tcp_socket(int family);

void set_nonblocking(int fd);

}  // namespace net
