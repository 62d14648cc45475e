/*
 * Turns SIGINT and SIGTERM into a readable descriptor: the constructor blocks both in the calling
 * thread and opens a signalfd for them, wait polls it and consumes one pending signal, and the
 * destructor closes it and restores the earlier mask.
 */
#include "net/signal_watch.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace net {

SignalWatch::SignalWatch() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &mask, &_old_mask);
    _fd = Descriptor(::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!_fd) {
        throw std::system_error(errno, std::generic_category(), "signalfd");
    }
}

SignalWatch::~SignalWatch() {
    _fd.reset();
    pthread_sigmask(SIG_SETMASK, &_old_mask, nullptr);
}

bool SignalWatch::wait(std::chrono::milliseconds timeout) {
    pollfd waiting{_fd.get(), POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) {
        return false;
    }
    signalfd_siginfo info{};
    // True only when a whole record was read.
    return ::read(_fd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}

}  // namespace net
