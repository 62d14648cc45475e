#pragma once
// Sending on a connected socket. A peer that has gone never raises SIGPIPE: the send fails with
// EPIPE instead, and the caller decides what a lost peer means.
#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string_view>

namespace net {

// Sends what the socket takes at once, starting again when a signal interrupts; returns what
// send() returns (-1 with errno EAGAIN when a non-blocking socket is full or a send timeout
// passed).
ssize_t send_some(int fd, std::span<const std::byte> bytes);

// What send_all does when the socket takes nothing (EAGAIN): waits for room (a non-blocking
// socket whose peer reads slowly) or gives up (the send timeout of a blocking socket has passed).
enum class WhenFull { wait, fail };

// Sends every byte; false when the peer is gone or, with WhenFull::fail, the socket stays full
// (errno says why).
bool send_all(int fd, std::span<const std::byte> bytes, WhenFull when_full);
inline bool send_all(int fd, std::string_view text, WhenFull when_full) {
    return send_all(fd, std::as_bytes(std::span(text)), when_full);
}

}  // namespace net
