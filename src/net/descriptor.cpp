/*
 * Closes an owned descriptor on destruction or reset, with -1 marking an empty owner.
 */
#include "net/descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace net {

Descriptor::~Descriptor() {
    reset();
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    // Without this guard, a self-move would close the descriptor it is about to keep.
    if (this != &other) {
        reset();
        _fd = other._fd;
        other._fd = -1;
    }
    return *this;
}

void Descriptor::reset() {
    if (_fd >= 0) {
        ::close(_fd);
        // Setting -1 makes a second reset, or the destructor after one, do nothing.
        _fd = -1;
    }
}

Descriptor tcp_socket(int family) {
    return Descriptor(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

void set_nonblocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace net
