#include "net/signal_watch.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <csignal>

namespace {

using namespace std::chrono_literals;

bool blocked(int signal) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
}

// A stop signal sent to the process is held and read from the descriptor, once, instead of
// ending the process; the mask the thread had returns afterwards.
TEST(SignalWatch, HoldsStopSignalsForTheLoopThatWatches) {
    ASSERT_FALSE(blocked(SIGINT) || blocked(SIGTERM));
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        net::SignalWatch watch;
        EXPECT_TRUE(blocked(SIGINT) && blocked(SIGTERM));
        EXPECT_FALSE(watch.wait(10ms));
        ASSERT_EQ(std::raise(signal), 0);
        EXPECT_TRUE(watch.wait(1s));
        EXPECT_FALSE(watch.wait(0ms)) << "one signal, read twice";
    }
    EXPECT_FALSE(blocked(SIGINT) || blocked(SIGTERM));
}

}  // namespace
