// The supervisor: the client's own thread that renews the channel's token, probes an idle server,
// notices a lost connection and reconnects, and times the retries of missing monitored items.
#include "client_impl.hpp"
#include "opcua/node_ids.hpp"

namespace opcua {
namespace {

using client_detail::ChannelPtr;
using client_detail::Clock;
using client_detail::milliseconds;

bool connection_failure(StatusCode status) {
    return status == status::BadTimeout || status == status::BadConnectionClosed ||
           status == status::BadServerNotConnected || status == status::BadSecureChannelClosed ||
           status == status::BadCommunicationError || status == status::BadRequestTimeout;
}

bool session_failure(StatusCode status) {
    return status == status::BadSessionIdInvalid || status == status::BadSessionClosed ||
           status == status::BadSessionNotActivated;
}

}  // namespace

void Client::Impl::supervise() {
    auto retry_interval = settings_.reconnect_interval;
    auto next_attempt = Clock::now();
    while (!stopping_) {
        auto [channel, state] = current_channel();
        std::unique_lock lock(supervisor_mutex_);
        if (state == ConnectionState::Connected && channel) {
            auto keep_alive_at = channel->last_receive() + settings_.keep_alive_interval;
            auto wake_at = std::min({keep_alive_at, channel->renew_at(), retry_items_at_});
            // An earlier retry of missing items, planned meanwhile, ends the wait too.
            supervisor_wake_.wait_until(lock, wake_at, [&] {
                return stopping_ || !channel->alive() || retry_items_at_ < wake_at;
            });
            if (stopping_)
                break;
            bool retry_due = Clock::now() >= retry_items_at_;
            lock.unlock();
            if (retry_due && channel->alive())
                retry_missing_items(channel);
            if (!channel->alive() || !keep_connection(channel)) {
                connection_lost(channel);
                retry_interval = settings_.reconnect_interval;
                next_attempt = Clock::now();
            }
        } else if (state == ConnectionState::Reconnecting) {
            supervisor_wake_.wait_until(lock, next_attempt, [&] { return stopping_.load(); });
            if (stopping_)
                break;
            lock.unlock();
            if (!reconnect()) {
                next_attempt = Clock::now() + retry_interval;
                retry_interval = std::min(retry_interval * 2, settings_.reconnect_interval_max);
            }
        } else {
            supervisor_wake_.wait(lock, [&] { return stopping_.load(); });
        }
    }
}

bool Client::Impl::keep_connection(const ChannelPtr& channel) {
    try {
        if (Clock::now() >= channel->renew_at())
            channel->renew_token(settings_.keep_alive_timeout, next_handle_.fetch_add(1));
        if (Clock::now() - channel->last_receive() >= settings_.keep_alive_interval) {
            ReadRequest request;
            request.timestamps_to_return = TimestampsToReturn::Neither;
            request.nodes_to_read.push_back(
                client_detail::read_item(NodeId(id::Server_ServerStatus_State)));
            call<ReadResponse>(request, settings_.keep_alive_timeout, channel);
        }
    } catch (const StatusError& error) {
        // A session the server dropped (it expired while we could not reach it) is lost too:
        // the reconnect creates a new one.
        return !connection_failure(error.status()) && !session_failure(error.status()) &&
               channel->alive();
    }
    return channel->alive();
}

void Client::Impl::connection_lost(const ChannelPtr& channel) {
    channel->close();
    {
        std::lock_guard lock(session_mutex_);
        if (channel_ == channel)
            channel_.reset();
    }
    set_state(settings_.auto_reconnect ? ConnectionState::Reconnecting
                                       : ConnectionState::Disconnected);
}

bool Client::Impl::reconnect() {
    ChannelPtr channel;
    try {
        channel = open_channel();
        bool reactivated = establish_session(channel, true);
        if (!adopt_channel(channel)) {
            channel->close();
            return true;
        }
        if (!reactivated)
            recreate_subscriptions(channel);
        set_state(ConnectionState::Connected);
        return true;
    } catch (const std::exception&) {
        if (channel)
            channel->close();
        return false;
    }
}

// Taking the lock first makes sure a supervisor between its check and its wait hears it.
void Client::Impl::wake_supervisor() {
    { std::lock_guard lock(supervisor_mutex_); }
    supervisor_wake_.notify_all();
}

void Client::Impl::plan_item_retry(bool missing, bool anew) {
    {
        std::lock_guard lock(supervisor_mutex_);
        if (!missing) {
            retry_items_at_ = Clock::time_point::max();
            return;
        }
        if (anew || retry_items_interval_ == milliseconds::zero()) {
            retry_items_interval_ = settings_.missing_item_retry_interval;
        } else {
            retry_items_interval_ =
                std::min(retry_items_interval_ * 2, settings_.missing_item_retry_max);
        }
        retry_items_at_ = Clock::now() + retry_items_interval_;
    }
    supervisor_wake_.notify_all();
}

}  // namespace opcua
