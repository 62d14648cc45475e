#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loopback_pair.hpp"
#include "net/send.hpp"

namespace {

using namespace std::chrono_literals;

// Far more than the kernel buffers of both ends hold, so that the sender meets a full socket.
constexpr std::size_t large = 16u << 20;

std::vector<std::byte> pattern(std::size_t size) {
    std::vector<std::byte> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::byte>(i * 7 % 251);
    }
    return bytes;
}

// A peer that reads slowly makes a non-blocking socket full again and again: send_all waits and
// every byte arrives once, in order.
TEST(SendAll, WaitsOutAFullNonBlockingSocket) {
    auto pair = net_test::loopback_pair(net::Mode::nonblocking);
    const std::vector<std::byte> sent = pattern(large);
    std::vector<std::byte> received;
    std::thread reader([&] {
        std::this_thread::sleep_for(200ms);
        std::byte buffer[65536];
        while (received.size() < sent.size()) {
            ssize_t n = ::recv(pair.client.get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            received.insert(received.end(), buffer, buffer + n);
        }
    });
    EXPECT_TRUE(net::send_all(pair.server.get(), sent, net::WhenFull::wait))
        << std::strerror(errno);
    reader.join();
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
}

// A blocking socket whose send timeout passes while the peer reads nothing gives up.
TEST(SendAll, FailsWhenTheSendTimeoutPasses) {
    auto pair = net_test::loopback_pair();
    timeval timeout{0, 100000};
    ASSERT_EQ(::setsockopt(pair.server.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout),
              0);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(net::send_all(pair.server.get(), pattern(large), net::WhenFull::fail));
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// A peer that has gone makes the send fail instead of raising SIGPIPE, which would end the
// process, whichever the policy for a full socket.
TEST(SendAll, ReportsAPeerThatHasGone) {
    for (net::WhenFull when_full : {net::WhenFull::wait, net::WhenFull::fail}) {
        auto pair = net_test::loopback_pair();
        pair.client.reset();
        // The first send after the close draws the peer's reset; the next ones fail.
        bool sent = true;
        for (int attempt = 0; attempt < 100 && sent; ++attempt) {
            sent = net::send_all(pair.server.get(), std::string(4096, 'x'), when_full);
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_FALSE(sent);
        EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
    }
}

TEST(SendSome, SendsWhatFitsAndSaysWhenNothingDoes) {
    auto pair = net_test::loopback_pair(net::Mode::nonblocking);
    const std::vector<std::byte> bytes = pattern(large);
    ssize_t first = net::send_some(pair.server.get(), bytes);
    ASSERT_GT(first, 0) << std::strerror(errno);
    EXPECT_LT(static_cast<std::size_t>(first), bytes.size()) << "the buffers took everything";
    ssize_t n = 0;
    while ((n = net::send_some(pair.server.get(), bytes)) > 0) {
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
