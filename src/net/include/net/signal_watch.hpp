#pragma once
// SIGINT and SIGTERM as a pollable descriptor, so that a program's event loop hears them without
// a global flag set from a signal handler.
#include <chrono>
#include <csignal>

#include "net/descriptor.hpp"

namespace net {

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
    Descriptor _fd;
    sigset_t _old_mask{};
};

}  // namespace net
