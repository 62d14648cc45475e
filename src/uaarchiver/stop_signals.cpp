#include "stop_signals.hpp"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

namespace uaarchiver {
namespace {

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

StopSignals::StopSignals() {
    const sigset_t set = stop_set();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        throw std::runtime_error("cannot block SIGINT and SIGTERM");
    _fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (_fd < 0)
        throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
    _notifier = new QSocketNotifier(_fd, QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &StopSignals::_on_readable);
}

StopSignals::~StopSignals() {
    delete _notifier;
    ::close(_fd);
}

void StopSignals::_on_readable() {
    signalfd_siginfo info;
    while (::read(_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        emit raised(info.ssi_signo == SIGINT ? QStringLiteral("SIGINT")
                                             : QStringLiteral("SIGTERM"));
}

}  // namespace uaarchiver
