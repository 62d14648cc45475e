#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "net/address.hpp"
#include "net/connect.hpp"
#include "net/listen.hpp"
#include "net/send.hpp"
#include "opcua/transport.hpp"

namespace opcua::tcp {
namespace {

std::string system_error_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

struct AddressList {
    addrinfo* head = nullptr;
    ~AddressList() {
        if (head)
            freeaddrinfo(head);
    }
};

void resolve(const std::string& host, uint16_t port, bool passive, AddressList& list) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    auto service = std::to_string(port);
    int rc =
        getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list.head);
    if (rc != 0) {
        throw StatusError(status::BadCommunicationError,
                          "cannot resolve " + host + ": " + gai_strerror(rc));
    }
}

void set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

void Socket::close() {
    fd_.reset();
}

void Socket::shutdown() {
    if (fd_)
        ::shutdown(fd_.get(), SHUT_RDWR);
}

Socket Socket::connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
    AddressList list;
    resolve(host, port, false, list);
    std::string last_error = "no address for " + host;
    for (auto* address = list.head; address; address = address->ai_next) {
        net::Descriptor fd = net::tcp_socket(address->ai_family);
        if (!fd) {
            last_error = system_error_text("socket");
            continue;
        }
        switch (net::connect(fd.get(), address->ai_addr, address->ai_addrlen, timeout)) {
            case net::ConnectResult::connected:
                return Socket(std::move(fd));
            case net::ConnectResult::timed_out:
                last_error = "connection timed out";
                break;
            case net::ConnectResult::failed:
                last_error = system_error_text("connect");
                break;
        }
    }
    throw StatusError(status::BadCommunicationError,
                      "cannot connect to " + host + ":" + std::to_string(port) + ": " + last_error);
}

void Socket::send_all(std::span<const uint8_t> bytes) {
    // The send timeout bounds a blocking send; once it has passed, the peer is taken for gone.
    if (!net::send_all(fd_.get(), std::as_bytes(bytes), net::WhenFull::fail))
        throw StatusError(status::BadConnectionClosed, system_error_text("send"));
}

bool Socket::receive_exact(uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        if (receive_deadline_)
            wait_until_readable();
        auto got = ::recv(fd_.get(), out + done, size - done, 0);
        if (got == 0) {
            if (done == 0)
                return false;
            throw StatusError(status::BadConnectionClosed, "connection closed mid-message");
        }
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                throw StatusError(status::BadTimeout, "receive timed out");
            }
            throw StatusError(status::BadConnectionClosed, system_error_text("recv"));
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

void Socket::wait_until_readable() const {
    while (true) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*receive_deadline_ -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd waiting{fd_.get(), POLLIN, 0};
        int rc = poll(&waiting, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
        if (rc > 0 || (rc < 0 && errno != EINTR))
            return;  // data, a closed peer or an error: the receive itself tells which
    }
    throw StatusError(status::BadTimeout, "receive deadline passed");
}

void Socket::set_receive_timeout(std::chrono::milliseconds timeout) {
    set_timeout(fd_.get(), SO_RCVTIMEO, timeout);
}

void Socket::set_send_timeout(std::chrono::milliseconds timeout) {
    set_timeout(fd_.get(), SO_SNDTIMEO, timeout);
}

bool read_chunk(Socket& socket, std::vector<uint8_t>& chunk, uint32_t max_chunk_size) {
    chunk.resize(header_size);
    if (!socket.receive_exact(chunk.data(), header_size)) {
        return false;
    }
    auto header = parse_header(chunk);
    if (header.message_size > max_chunk_size) {
        throw StatusError(status::BadTcpMessageTooLarge, "chunk of " +
                                                             std::to_string(header.message_size) +
                                                             " bytes exceeds the receive buffer");
    }
    chunk.resize(header.message_size);
    if (!socket.receive_exact(chunk.data() + header_size, header.message_size - header_size)) {
        throw StatusError(status::BadConnectionClosed, "connection closed mid-message");
    }
    return true;
}

Listener::Listener(const std::string& host, uint16_t port) {
    AddressList list;
    resolve(host, port, true, list);
    std::string last_error = "no address for " + host;
    for (auto* address = list.head; address; address = address->ai_next) {
        net::Descriptor fd = net::tcp_socket(address->ai_family);
        if (!fd)
            continue;
        if (!net::bind_and_listen(fd.get(), address->ai_addr, address->ai_addrlen)) {
            last_error = system_error_text("bind");
            continue;
        }
        port_ = static_cast<uint16_t>(net::local_port(fd.get()));
        socket_ = Socket(std::move(fd));
        return;
    }
    throw StatusError(status::BadCommunicationError,
                      "cannot listen on " + host + ":" + std::to_string(port) + ": " + last_error);
}

std::optional<Socket> Listener::accept(int* failure) {
    while (true) {
        net::Descriptor fd = net::accept(socket_.fd(), net::Mode::blocking);
        if (fd)
            return Socket(std::move(fd));
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (failure)
            *failure = closed_ ? 0 : errno;
        return std::nullopt;
    }
}

void Listener::close() {
    closed_ = true;
    socket_.shutdown();
}

}  // namespace opcua::tcp
