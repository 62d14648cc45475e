#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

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

void set_no_delay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        receive_deadline_ = other.receive_deadline_;
    }
    return *this;
}

Socket::~Socket() {
    close();
}

void Socket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void Socket::shutdown() {
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

Socket Socket::connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
    AddressList list;
    resolve(host, port, false, list);
    std::string last_error = "no address for " + host;
    for (auto* address = list.head; address; address = address->ai_next) {
        Socket socket(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC,
                               address->ai_protocol));
        if (!socket.is_open()) {
            last_error = system_error_text("socket");
            continue;
        }
        int flags = fcntl(socket.fd(), F_GETFL);
        fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK);
        int rc = ::connect(socket.fd(), address->ai_addr, address->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd waiting{socket.fd(), POLLOUT, 0};
            rc = poll(&waiting, 1, static_cast<int>(timeout.count()));
            if (rc == 0) {
                last_error = "connection timed out";
                continue;
            }
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
            errno = error;
            rc = error == 0 ? 0 : -1;
        }
        if (rc != 0) {
            last_error = system_error_text("connect");
            continue;
        }
        fcntl(socket.fd(), F_SETFL, flags);
        set_no_delay(socket.fd());
        return socket;
    }
    throw StatusError(status::BadCommunicationError,
                      "cannot connect to " + host + ":" + std::to_string(port) + ": " + last_error);
}

void Socket::send_all(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            throw StatusError(status::BadConnectionClosed, system_error_text("send"));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
}

bool Socket::receive_exact(uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        if (receive_deadline_)
            wait_until_readable();
        auto got = ::recv(fd_, out + done, size - done, 0);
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
        pollfd waiting{fd_, POLLIN, 0};
        int rc = poll(&waiting, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
        if (rc > 0 || (rc < 0 && errno != EINTR))
            return;  // data, a closed peer or an error: the receive itself tells which
    }
    throw StatusError(status::BadTimeout, "receive deadline passed");
}

void Socket::set_receive_timeout(std::chrono::milliseconds timeout) {
    set_timeout(fd_, SO_RCVTIMEO, timeout);
}

void Socket::set_send_timeout(std::chrono::milliseconds timeout) {
    set_timeout(fd_, SO_SNDTIMEO, timeout);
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
        Socket socket(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC,
                               address->ai_protocol));
        if (!socket.is_open())
            continue;
        int one = 1;
        setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(socket.fd(), address->ai_addr, address->ai_addrlen) != 0 ||
            listen(socket.fd(), 64) != 0) {
            last_error = system_error_text("bind");
            continue;
        }
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&bound), &length);
        port_ =
            ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        socket_ = std::move(socket);
        return;
    }
    throw StatusError(status::BadCommunicationError,
                      "cannot listen on " + host + ":" + std::to_string(port) + ": " + last_error);
}

std::optional<Socket> Listener::accept(int* failure) {
    while (true) {
        int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            set_no_delay(fd);
            return Socket(fd);
        }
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
