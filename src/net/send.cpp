/*
 * Writes to a socket: send_some repeats a send cut short by a signal, and send_all loops on it
 * until every byte is out, polling for room when asked to wait.
 */
#include "net/send.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace net {

ssize_t send_some(int fd, std::span<const std::byte> bytes) {
    for (;;) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

bool send_all(int fd, std::span<const std::byte> bytes, WhenFull when_full) {
    while (!bytes.empty()) {
        ssize_t n = send_some(fd, bytes);
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                   when_full == WhenFull::wait) {
            pollfd waiting{fd, POLLOUT, 0};
            ::poll(&waiting, 1, 1000);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace net
