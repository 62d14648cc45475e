// The channel: one connection to the server, the calls pending on it and the reading of their
// responses.
#include <poll.h>

#include <cerrno>

#include "client_impl.hpp"

namespace opcua::client_detail {

std::shared_ptr<Channel> Channel::open(const tcp::EndpointAddress& address, const std::string& url,
                                       const ClientSettings& settings, uint32_t request_handle,
                                       std::function<void()> on_lost) {
    auto channel = std::make_shared<Channel>();
    channel->requested_lifetime_ = settings.secure_channel_lifetime;
    channel->on_lost_ = std::move(on_lost);
    auto& socket = channel->socket_;
    socket = tcp::Socket::connect(address.host, address.port, settings.connect_timeout);
    tcp::HelloMessage hello;
    hello.receive_buffer_size = settings.receive_buffer_size;
    hello.send_buffer_size = settings.send_buffer_size;
    hello.max_message_size = settings.max_message_size;
    hello.endpoint_url = url;
    std::vector<uint8_t> out;
    tcp::write_transport_message(out, tcp::MessageKind::Hello, hello);
    socket.send_all(out);
    socket.set_receive_timeout(settings.connect_timeout);
    std::vector<uint8_t> chunk;
    if (!tcp::read_chunk(socket, chunk, settings.receive_buffer_size))
        throw StatusError(status::BadConnectionClosed, url + " closed the connection after Hello");
    auto header = tcp::parse_header(chunk);
    if (header.kind == tcp::MessageKind::Error) {
        auto error = tcp::read_transport_message<tcp::ErrorMessage>(chunk);
        throw StatusError(error.error, url + " refused the connection: " +
                                           status_name(error.error) + " " + error.reason);
    }
    if (header.kind != tcp::MessageKind::Acknowledge) {
        throw StatusError(status::BadTcpMessageTypeInvalid,
                          url + " answered Hello with " + std::string(tcp::kind_tag(header.kind)));
    }
    auto limits = tcp::limits_from_acknowledge(
        hello, tcp::read_transport_message<tcp::AcknowledgeMessage>(chunk));
    socket.set_receive_timeout(milliseconds(0));
    channel->send_channel_.set_limits(limits);
    channel->receive_channel_.set_limits(limits);
    try {
        channel->open_secure_channel(SecurityTokenRequestType::Issue, settings.connect_timeout,
                                     request_handle);
    } catch (...) {
        channel->close();
        throw;
    }
    return channel;
}

void Channel::renew_token(milliseconds timeout, uint32_t request_handle) {
    open_secure_channel(SecurityTokenRequestType::Renew, timeout, request_handle);
}

void Channel::open_secure_channel(SecurityTokenRequestType type, milliseconds timeout,
                                  uint32_t request_handle) {
    OpenSecureChannelRequest request;
    request.request_header.timestamp = DateTime::now();
    request.request_header.request_handle = request_handle;
    request.request_header.timeout_hint = static_cast<uint32_t>(timeout.count());
    request.request_type = type;
    request.security_mode = MessageSecurityMode::None;
    request.requested_lifetime = static_cast<uint32_t>(requested_lifetime_.count());
    auto message = exchange(tcp::MessageKind::Open, request, timeout);
    auto response = decode_response<OpenSecureChannelResponse>(message, request.type_name);
    {
        std::lock_guard lock(send_mutex_);
        send_channel_.previous_token_id = send_channel_.token_id;
        send_channel_.channel_id = response.security_token.channel_id;
        send_channel_.token_id = response.security_token.token_id;
    }
    auto lifetime =
        milliseconds(std::max<uint32_t>(response.security_token.revised_lifetime, 1000));
    renew_at_ = (Clock::now() + lifetime * 3 / 4).time_since_epoch().count();
}

void Channel::send_close() {
    try {
        CloseSecureChannelRequest request;
        request.request_header.timestamp = DateTime::now();
        send(tcp::MessageKind::Close, next_request_id_.fetch_add(1), request);
    } catch (const std::exception&) {
        // The server notices the closed socket just the same.
    }
}

void Channel::close() {
    socket_.shutdown();
    fail_pending(status::BadConnectionClosed, "connection closed by the client");
}

void Channel::send_body(tcp::MessageKind kind, uint32_t request_id) {
    send_chunks_.clear();
    send_channel_.write_message(kind, request_id, send_body_, send_chunks_,
                                status::BadRequestTooLarge);
    socket_.send_all(send_chunks_);
    // A rare huge message does not keep its memory for the rest of the connection.
    constexpr std::size_t kept_capacity = 1u << 20;
    if (send_body_.capacity() > kept_capacity) {
        send_body_ = {};
        send_chunks_ = {};
    }
}

tcp::ReceivedMessage Channel::await(uint32_t request_id, Pending& pending, std::string_view what,
                                    milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::unique_lock lock(pending_mutex_);
    while (!pending.done) {
        if (!reading_) {
            reading_ = true;
            lock.unlock();
            bool in_time = read_message(deadline);
            lock.lock();
            reading_ = false;
            arrived_.notify_all();  // another caller may read now
            if (!in_time && !pending.done)
                break;
        } else if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout &&
                   !pending.done) {
            break;
        }
    }
    if (!pending.done) {
        pending_.erase(request_id);
        throw StatusError(status::BadTimeout, std::string(what) + " timed out after " +
                                                  std::to_string(timeout.count()) + " ms");
    }
    if (pending.failure.is_bad())
        throw StatusError(pending.failure, std::string(what) + " failed: " + pending.failure_text);
    return std::move(pending.message);
}

void Channel::forget(uint32_t request_id) {
    std::lock_guard lock(pending_mutex_);
    pending_.erase(request_id);
}

// Reads and delivers one whole message, or times out at `deadline` (false) before the next
// chunk begins. A closed connection, an Error message or a broken chunk ends the connection and
// fails every call pending on it.
bool Channel::read_message(Clock::time_point deadline) {
    try {
        while (alive_) {
            auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
            pollfd readable{socket_.fd(), POLLIN, 0};
            int ready = poll(&readable, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0)
                return false;
            if (!tcp::read_chunk(socket_, chunk_, receive_channel_.limits().receive_chunk_size))
                throw StatusError(status::BadConnectionClosed, "server closed the connection");
            last_receive_ = now_ticks();
            auto header = tcp::parse_header(chunk_);
            if (header.kind == tcp::MessageKind::Error) {
                auto error = tcp::read_transport_message<tcp::ErrorMessage>(chunk_);
                throw StatusError(error.error, "server sent Error " + status_name(error.error) +
                                                   ": " + error.reason);
            }
            auto message = receive_channel_.read_chunk(chunk_);
            if (!message)
                continue;
            if (message->kind == tcp::MessageKind::Open && !message->abort)
                adopt_token(receive_channel_, *message);
            deliver(std::move(*message));
            return true;
        }
    } catch (const StatusError& error) {
        fail_pending(error.status(), error.what());
    } catch (const std::exception& error) {
        fail_pending(status::BadCommunicationError, error.what());
    }
    return true;
}

void Channel::deliver(tcp::ReceivedMessage message) {
    std::lock_guard lock(pending_mutex_);
    auto found = pending_.find(message.request_id);
    if (found == pending_.end())
        return;  // its caller timed out and left
    auto& pending = *found->second;
    if (message.abort) {
        pending.failure = message.abort->error;
        pending.failure_text = "server aborted the response: " + status_name(message.abort->error) +
                               " " + message.abort->reason;
    }
    pending.message = std::move(message);
    pending.done = true;
    pending_.erase(found);
    arrived_.notify_all();
}

void Channel::fail_pending(StatusCode status, const std::string& text) {
    {
        std::lock_guard lock(pending_mutex_);
        failure_ = text;
        alive_ = false;
        arrived_.notify_all();
        for (auto& [_, pending] : pending_) {
            pending->failure = status;
            pending->failure_text = text;
            pending->done = true;
        }
        pending_.clear();
    }
    if (on_lost_)
        on_lost_();
}

// The receiving end learns the channel's new token from the OpenSecureChannel response itself,
// before any message secured with it can arrive; the old one stays valid for late responses.
void Channel::adopt_token(tcp::SecureChannel& channel, const tcp::ReceivedMessage& message) {
    try {
        Decoder decoder(message.body);
        if (decode_message_type(decoder) != OpenSecureChannelResponse::binary_encoding_id)
            return;
        OpenSecureChannelResponse response;
        decode(decoder, response);
        if (response.response_header.service_result.is_bad())
            return;
        channel.previous_token_id = channel.token_id;
        channel.channel_id = response.security_token.channel_id;
        channel.token_id = response.security_token.token_id;
    } catch (const DecodeError&) {
        // The waiting caller decodes the same bytes and reports the fault.
    }
}

}  // namespace opcua::client_detail
