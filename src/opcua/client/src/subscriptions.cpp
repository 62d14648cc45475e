// Subscriptions: the client's table of subscriptions and monitored items under handles that
// outlive a session, the publish loop that hands data changes to the callbacks, and the
// re-creation of everything after a new session.
#include <tuple>

#include "client_impl.hpp"

namespace opcua {
namespace {

using client_detail::ChannelPtr;
using client_detail::Item;
using client_detail::milliseconds;
using client_detail::Subscription;

}  // namespace

// The subscription is created on the server first and enters the table only after that succeeds,
// so a failure leaves nothing behind. Its handle comes from the shared counter and is never reused
// in this object.
uint32_t Client::Impl::create_subscription(const SubscriptionSettings& settings,
                                           DataChangeCallback on_change) {
    std::lock_guard operations(subscription_operations_mutex_);
    Subscription subscription;
    subscription.settings = settings;
    // Held in a shared_ptr so that `deliver_changes` can copy it under the table lock and call it
    // after the lock is released.
    subscription.on_change = std::make_shared<DataChangeCallback>(std::move(on_change));
    create_on_server(subscription, {});
    uint32_t handle = next_handle_.fetch_add(1);
    {
        std::lock_guard lock(subscriptions_mutex_);
        subscriptions_.emplace(handle, std::move(subscription));
    }
    // The publisher may be waiting for an active subscription, so it is woken.
    wake_publisher();
    return handle;
}

// Fills `subscription`'s server id and revised interval and keep-alive from the response. The
// table itself is not touched here.
void Client::Impl::create_on_server(Subscription& subscription, const ChannelPtr& channel) {
    CreateSubscriptionRequest request;
    request.requested_publishing_interval = subscription.settings.publishing_interval_ms;
    request.requested_lifetime_count = subscription.settings.lifetime_count;
    request.requested_max_keep_alive_count = subscription.settings.max_keep_alive_count;
    request.max_notifications_per_publish = subscription.settings.max_notifications_per_publish;
    request.priority = subscription.settings.priority;
    request.publishing_enabled = true;
    auto response = call<CreateSubscriptionResponse>(request, settings_.request_timeout, channel);
    subscription.server_id = response.subscription_id;
    subscription.revised_interval_ms = response.revised_publishing_interval;
    subscription.revised_keep_alive = response.revised_max_keep_alive_count;
}

// Creates `handles` of `items` on the server, in subscription `server_id`, and records their
// server ids.
std::vector<MonitoredItemResult> Client::Impl::create_items_on_server(
    uint32_t server_id, std::map<uint32_t, Item>& items, const std::vector<uint32_t>& handles,
    const ChannelPtr& channel) {
    uint32_t limit = operation_limits().max_monitored_items_per_call;
    return client_detail::in_slices<MonitoredItemResult>(
        handles, limit, [&](std::vector<uint32_t> part) {
            CreateMonitoredItemsRequest request;
            request.subscription_id = server_id;
            request.timestamps_to_return = TimestampsToReturn::Both;
            for (auto handle : part) {
                const auto& settings = items.at(handle).settings;
                MonitoredItemCreateRequest item;
                item.item_to_monitor.node_id = settings.node_id;
                item.item_to_monitor.attribute_id = static_cast<uint32_t>(settings.attribute);
                item.monitoring_mode = MonitoringMode::Reporting;
                // The client's item handle is sent as the client handle. `deliver_changes` maps
                // notifications back to items through it.
                item.requested_parameters.client_handle = handle;
                item.requested_parameters.sampling_interval = settings.sampling_interval_ms;
                item.requested_parameters.queue_size = settings.queue_size;
                item.requested_parameters.discard_oldest = settings.discard_oldest;
                // The default trigger needs no filter; servers without filters still serve it.
                if (settings.trigger != DataChangeTrigger::StatusValue) {
                    item.requested_parameters.filter =
                        to_extension_object(DataChangeFilter{.trigger = settings.trigger});
                }
                request.items_to_create.push_back(std::move(item));
            }
            auto response =
                call<CreateMonitoredItemsResponse>(request, settings_.request_timeout, channel);
            std::vector<MonitoredItemResult> results;
            // Bounded by both sizes. If the server returns fewer results, the remaining items keep
            // their old server id and get no result entry.
            for (std::size_t i = 0; i < response.results.size() && i < part.size(); ++i) {
                const auto& created = response.results[i];
                auto& item = items.at(part[i]);
                // A server id of 0 marks an item not created. Only BadNodeIdUnknown marks it
                // missing, which is the case `retry_missing_items` tries again.
                item.server_id = created.status_code.is_good() ? created.monitored_item_id : 0;
                item.missing = created.status_code == status::BadNodeIdUnknown;
                results.push_back({created.status_code, part[i], created.revised_sampling_interval,
                                   created.revised_queue_size});
            }
            return results;
        });
}

// The items join the subscription's table before the server hears of them: their first data
// change may come back before CreateMonitoredItems has returned.
std::vector<MonitoredItemResult> Client::Impl::create_monitored_items(
    uint32_t handle, const std::vector<MonitoredItemSettings>& settings) {
    std::lock_guard operations(subscription_operations_mutex_);
    auto [server_id, _] = subscription_copy(handle);
    std::map<uint32_t, Item> items;
    std::vector<uint32_t> handles;
    for (const auto& item : settings) {
        auto item_handle = next_handle_.fetch_add(1);
        items.emplace(item_handle, Item{item, 0});
        handles.push_back(item_handle);
    }
    {
        std::lock_guard lock(subscriptions_mutex_);
        subscriptions_.at(handle).items.insert(items.begin(), items.end());
    }
    std::vector<MonitoredItemResult> results;
    try {
        // If creation throws, the items added above are removed again before rethrowing.
        results = create_items_on_server(server_id, items, handles, {});
    } catch (...) {
        std::lock_guard lock(subscriptions_mutex_);
        for (auto item : handles)
            subscriptions_.at(handle).items.erase(item);
        throw;
    }
    bool missing = false;
    {
        std::lock_guard lock(subscriptions_mutex_);
        auto& stored = subscriptions_.at(handle).items;
        for (auto item : handles) {
            const Item& created = items.at(item);
            // An item stays in the table if it was created or is missing and waits for a retry.
            // Any other failure removes it from the table, though its status is still returned to
            // the caller.
            if (created.server_id != 0 || created.missing) {
                stored[item].server_id = created.server_id;
                stored[item].missing = created.missing;
                missing = missing || created.missing;
            } else {
                stored.erase(item);
            }
        }
    }
    if (missing)
        schedule_item_retry(true);
    return results;
}

// Returns copies of the server id and items so callers can work on them outside the lock. An
// unknown handle throws BadSubscriptionIdInvalid.
std::pair<uint32_t, std::map<uint32_t, Item>> Client::Impl::subscription_copy(uint32_t handle) {
    std::lock_guard lock(subscriptions_mutex_);
    auto found = subscriptions_.find(handle);
    if (found == subscriptions_.end()) {
        throw StatusError(status::BadSubscriptionIdInvalid,
                          "no subscription " + std::to_string(handle));
    }
    return {found->second.server_id, found->second.items};
}

void Client::Impl::delete_monitored_items(uint32_t handle,
                                          const std::vector<uint32_t>& item_handles) {
    std::lock_guard operations(subscription_operations_mutex_);
    // Unknown item handles are ignored. Items never created on the server (server id 0) are only
    // removed from the table.
    auto [server_id, items] = subscription_copy(handle);
    std::vector<uint32_t> server_ids;
    for (auto item : item_handles) {
        auto found = items.find(item);
        if (found != items.end() && found->second.server_id != 0)
            server_ids.push_back(found->second.server_id);
    }
    {
        std::lock_guard lock(subscriptions_mutex_);
        // Erased before the server is asked. Notifications still in flight for these handles then
        // find no node in `deliver_changes` and are skipped.
        for (auto item : item_handles)
            subscriptions_.at(handle).items.erase(item);
    }
    uint32_t limit = operation_limits().max_monitored_items_per_call;
    // The deletion statuses are discarded, and the table is not restored if they are bad.
    client_detail::in_slices<StatusCode>(server_ids, limit, [&](std::vector<uint32_t> part) {
        DeleteMonitoredItemsRequest request;
        request.subscription_id = server_id;
        request.monitored_item_ids = std::move(part);
        return call<DeleteMonitoredItemsResponse>(request, settings_.request_timeout).results;
    });
}

// Once the subscription is gone from the table no callback of it starts; one already running
// finishes before the server hears of the deletion. The operations lock is let go first: a
// running callback may itself be waiting for it.
void Client::Impl::delete_subscription(uint32_t handle) {
    uint32_t server_id = 0;
    {
        std::lock_guard operations(subscription_operations_mutex_);
        server_id = subscription_copy(handle).first;
        std::lock_guard lock(subscriptions_mutex_);
        subscriptions_.erase(handle);
    }
    await_callbacks();
    DeleteSubscriptionsRequest request;
    request.subscription_ids = {server_id};
    call<DeleteSubscriptionsResponse>(request, settings_.request_timeout);
}

// Called on the thread that is running callbacks, locking `dispatch_mutex_` would deadlock, so it
// only raises the flag that `deliver_changes` checks. On other threads, taking and dropping the
// mutex waits out a delivery in progress.
void Client::Impl::await_callbacks() {
    if (dispatching_thread_.load() == std::this_thread::get_id()) {
        deleted_in_callback_ = true;
        return;
    }
    std::lock_guard dispatching(dispatch_mutex_);
}

// The new server id is recorded before the items are created, so their first data changes find
// their subscription.
void Client::Impl::recreate_subscriptions(const ChannelPtr& channel) {
    std::lock_guard operations(subscription_operations_mutex_);
    std::vector<uint32_t> handles;
    {
        // All server ids are reset first, so no subscription is active and the publisher stops
        // until each one is rebuilt. Acknowledgements are dropped because they refer to the old
        // subscriptions.
        std::lock_guard lock(subscriptions_mutex_);
        for (auto& [handle, subscription] : subscriptions_) {
            subscription.server_id = 0;
            handles.push_back(handle);
        }
        acknowledgements_.clear();
    }
    for (auto handle : handles) {
        // Works on a copy taken under the lock, so server round trips do not block the publisher
        // or callbacks.
        Subscription copy;
        {
            std::lock_guard lock(subscriptions_mutex_);
            copy = subscriptions_.at(handle);
        }
        create_on_server(copy, channel);
        {
            std::lock_guard lock(subscriptions_mutex_);
            auto& stored = subscriptions_.at(handle);
            stored.server_id = copy.server_id;
            stored.revised_interval_ms = copy.revised_interval_ms;
            stored.revised_keep_alive = copy.revised_keep_alive;
        }
        std::vector<uint32_t> item_handles;
        for (const auto& [item, _] : copy.items)
            item_handles.push_back(item);
        create_items_on_server(copy.server_id, copy.items, item_handles, channel);
        // Item ids are written back only for items still in the table, because some may have been
        // deleted meanwhile.
        store_item_ids(handle, copy.items);
    }
    schedule_item_retry(true);
    wake_publisher();
}

// Does nothing if the subscription was deleted. Items deleted meanwhile are skipped.
void Client::Impl::store_item_ids(uint32_t handle, const std::map<uint32_t, Item>& items) {
    std::lock_guard lock(subscriptions_mutex_);
    auto found = subscriptions_.find(handle);
    if (found == subscriptions_.end())
        return;
    for (const auto& [item, entry] : items) {
        auto stored = found->second.items.find(item);
        if (stored != found->second.items.end()) {
            stored->second.server_id = entry.server_id;
            stored->second.missing = entry.missing;
        }
    }
}

// Scans every subscription for missing items and hands the result and `anew` to `plan_item_retry`.
void Client::Impl::schedule_item_retry(bool anew) {
    bool missing = false;
    {
        std::lock_guard lock(subscriptions_mutex_);
        for (const auto& [_, subscription] : subscriptions_) {
            for (const auto& [__, item] : subscription.items)
                missing = missing || item.missing;
        }
    }
    plan_item_retry(missing, anew);
}

// Creates again the items whose node the server did not know; what fails with another status
// stays as it is until the next reconnect.
void Client::Impl::retry_missing_items(const ChannelPtr& channel) {
    std::lock_guard operations(subscription_operations_mutex_);
    std::vector<std::tuple<uint32_t, uint32_t, std::map<uint32_t, Item>>> pending;
    {
        std::lock_guard lock(subscriptions_mutex_);
        for (const auto& [handle, subscription] : subscriptions_) {
            std::map<uint32_t, Item> missing;
            for (const auto& [item, entry] : subscription.items) {
                if (entry.missing)
                    missing.emplace(item, entry);
            }
            // Only subscriptions currently on the server are retried, because their items need a
            // server id to join.
            if (subscription.server_id != 0 && !missing.empty())
                pending.emplace_back(handle, subscription.server_id, std::move(missing));
        }
    }
    for (auto& [handle, server_id, items] : pending) {
        std::vector<uint32_t> item_handles;
        for (const auto& [item, _] : items)
            item_handles.push_back(item);
        try {
            create_items_on_server(server_id, items, item_handles, channel);
        } catch (const StatusError&) {
            // The connection's supervision notices a lost server; the next round tries again.
        }
        // Stored even after a failure: slices created before the throw have already updated
        // `items`.
        store_item_ids(handle, items);
    }
    schedule_item_retry(false);
}

void Client::Impl::clear_subscriptions() {
    std::lock_guard lock(subscriptions_mutex_);
    subscriptions_.clear();
    acknowledgements_.clear();
}

// Adds to the request timeout the longest interval times (keep-alive + 1). For example, 500 ms
// with keep-alive 10 adds 5500 ms. With no subscriptions it is the request timeout alone.
milliseconds Client::Impl::publish_timeout() {
    double longest = 0;
    std::lock_guard lock(subscriptions_mutex_);
    for (const auto& [_, subscription] : subscriptions_) {
        longest = std::max(
            longest, subscription.revised_interval_ms * (subscription.revised_keep_alive + 1));
    }
    return settings_.request_timeout + milliseconds(static_cast<int64_t>(longest));
}

// Takes no lock. Every caller in this file holds `subscriptions_mutex_`.
bool Client::Impl::has_active_subscription() const {
    return std::any_of(subscriptions_.begin(), subscriptions_.end(),
                       [](const auto& entry) { return entry.second.server_id != 0; });
}

void Client::Impl::publish_loop() {
    while (true) {
        {
            std::unique_lock lock(subscriptions_mutex_);
            // Wakes at least every 200 ms. `state()` takes `session_mutex_` while
            // `subscriptions_mutex_` is held, so the locks are taken in that order here.
            publish_wake_.wait_for(lock, milliseconds(200), [&] {
                return stopping_ ||
                       (has_active_subscription() && state() == ConnectionState::Connected);
            });
            if (stopping_)
                return;
            if (!has_active_subscription() || state() != ConnectionState::Connected)
                continue;
        }
        // Keeps one Publish outstanding at a time. It ends when no subscription is active or a
        // round asks to pause, and control then returns to the wait above.
        while (true) {
            {
                std::lock_guard lock(subscriptions_mutex_);
                if (!has_active_subscription())
                    break;
            }
            if (!publish_once())
                break;
        }
    }
}

// One Publish round trip; false when publishing should pause (connection trouble, stop).
bool Client::Impl::publish_once() {
    PublishRequest request;
    {
        std::lock_guard lock(subscriptions_mutex_);
        // The pending acknowledgements are sent with this request and leave the list whether or
        // not it succeeds.
        request.subscription_acknowledgements = std::move(acknowledgements_);
        acknowledgements_.clear();
    }
    PublishResponse response;
    try {
        response = call<PublishResponse>(request, publish_timeout());
    } catch (const StatusError& error) {
        bool active = false;
        {
            std::lock_guard lock(subscriptions_mutex_);
            active = has_active_subscription();
        }
        // The table still holds active subscriptions the server no longer knows, so they are
        // rebuilt and publishing goes on at once.
        if (error.status() == status::BadNoSubscription && active) {
            // The session lives on but our subscriptions expired on the server (a long outage
            // after which the session was re-activated): build them anew.
            try {
                recreate_subscriptions({});
                return true;
            } catch (const StatusError&) {
                // The next reconnect re-creates them.
            }
        }
        if (error.status() == status::BadNoSubscription ||
            error.status() == status::BadSessionIdInvalid ||
            error.status() == status::BadSessionClosed) {
            // The server lost what we had (its restart, our session expired): wait for the
            // reconnect or a new subscription rather than spin.
            std::unique_lock lock(subscriptions_mutex_);
            // Only `stopping_` ends the wait early. Returning false then hands control back to the
            // outer wait.
            publish_wake_.wait_for(lock, milliseconds(100), [&] { return stopping_.load(); });
        }
        return false;
    }
    dispatch(response);
    return true;
}

void Client::Impl::dispatch(const PublishResponse& response) {
    // The rebuild runs after `deliver_changes` has let go of `dispatch_mutex_`.
    if (deliver_changes(response)) {
        // The server timed the subscription out: build it anew under the same handle.
        try {
            recreate_subscriptions({});
        } catch (const StatusError&) {
            // The next reconnect re-creates it.
        }
    }
}

// Hands the data changes to their subscription's callback; true when the server reports the
// subscription as gone.
bool Client::Impl::deliver_changes(const PublishResponse& response) {
    // Held for the whole delivery. `await_callbacks` waits on it.
    std::lock_guard dispatching(dispatch_mutex_);
    const auto& message = response.notification_message;
    std::shared_ptr<DataChangeCallback> callback;
    uint32_t handle = 0;
    std::unordered_map<uint32_t, NodeId> nodes;
    {
        std::lock_guard lock(subscriptions_mutex_);
        // Matched by server id. Id 0 is excluded because subscriptions being rebuilt carry 0.
        for (auto& [key, subscription] : subscriptions_) {
            if (subscription.server_id == response.subscription_id &&
                response.subscription_id != 0) {
                handle = key;
                callback = subscription.on_change;
                for (const auto& [item, entry] : subscription.items)
                    nodes.emplace(item, entry.settings.node_id);
            }
        }
        // Only messages carrying notifications are acknowledged. A message with no notification
        // data gets no acknowledgement.
        if (handle != 0 && !message.notification_data.empty())
            acknowledgements_.push_back({response.subscription_id, message.sequence_number});
    }
    if (handle == 0)
        return false;
    // Recorded so that a subscription deleted from inside a callback takes the flag path in
    // `await_callbacks` instead of deadlocking.
    dispatching_thread_ = std::this_thread::get_id();
    deleted_in_callback_ = false;
    // A callback that deletes its own subscription hears of no further change of it.
    auto still_subscribed = [&] {
        if (!deleted_in_callback_)
            return true;
        deleted_in_callback_ = false;
        std::lock_guard lock(subscriptions_mutex_);
        return subscriptions_.count(handle) != 0;
    };
    bool subscription_gone = false;
    for (const auto& data : message.notification_data) {
        try {
            if (auto change = from_extension_object<DataChangeNotification>(data)) {
                for (const auto& item : change->monitored_items) {
                    auto node = nodes.find(item.client_handle);
                    // Items deleted since the node map was built, and empty callbacks, are
                    // skipped.
                    if (node == nodes.end() || !callback || !*callback)
                        continue;
                    (*callback)(DataChange{handle, item.client_handle, node->second, item.value});
                    // After a callback that deleted something, the table is checked. If this
                    // subscription is gone, delivery stops and false is returned, so no rebuild
                    // follows.
                    if (!still_subscribed()) {
                        dispatching_thread_ = std::thread::id();
                        return false;
                    }
                }
            } else if (auto status = from_extension_object<StatusChangeNotification>(data)) {
                // Any bad status change marks the subscription as gone, and `dispatch` then
                // rebuilds it.
                subscription_gone = subscription_gone || status->status.is_bad();
            }
        } catch (const DecodeError&) {
            // A notification we cannot read is skipped; the others still arrive.
        }
    }
    // Cleared so that later deletions from other threads wait on the mutex again.
    dispatching_thread_ = std::thread::id();
    return subscription_gone;
}

// Taking the lock first makes sure a publisher between its check and its wait hears it.
void Client::Impl::wake_publisher() {
    { std::lock_guard lock(subscriptions_mutex_); }
    publish_wake_.notify_all();
}

}  // namespace opcua
