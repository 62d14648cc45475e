// Subscriptions, monitored items and the publishing engine.
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "server_impl.hpp"

namespace opcua {

using detail::MonitoredItem;
using detail::Outgoing;
using detail::RequestContext;
using detail::Session;
using detail::Subscription;

namespace {

constexpr uint32_t max_queue_size = 1000;
constexpr uint32_t max_keep_alive_count = 10'000;
constexpr uint32_t default_keep_alive_count = 10;
constexpr double max_publishing_interval_ms = 3'600'000;

Subscription& find_subscription(Session& session, uint32_t id) {
    auto found = session.subscriptions.find(id);
    if (found == session.subscriptions.end()) {
        throw StatusError(status::BadSubscriptionIdInvalid, "unknown subscription");
    }
    return found->second;
}

std::chrono::microseconds interval(double milliseconds) {
    return std::chrono::microseconds(static_cast<int64_t>(milliseconds * 1000));
}

// Publishing parameters as the server grants them.
struct Revised {
    double interval_ms;
    uint32_t lifetime_count;
    uint32_t keep_alive_count;
};

Revised revise(const ServerLimits& limits, double interval_ms, uint32_t lifetime_count,
               uint32_t keep_alive_count) {
    Revised revised;
    revised.interval_ms =
        std::isfinite(interval_ms) && interval_ms > limits.min_publishing_interval_ms
            ? std::min(interval_ms, max_publishing_interval_ms)
            : limits.min_publishing_interval_ms;
    revised.keep_alive_count =
        std::clamp<uint32_t>(keep_alive_count == 0 ? default_keep_alive_count : keep_alive_count, 1,
                             max_keep_alive_count);
    // The lifetime covers at least three keep-alive periods.
    revised.lifetime_count = std::max(lifetime_count, 3 * revised.keep_alive_count);
    return revised;
}

// Whether `sample` differs from `last` enough to be reported under the item's filter.
bool changed(const MonitoredItem& item, const DataValue& sample) {
    if (!item.last_sample)
        return true;
    const auto& last = *item.last_sample;
    if (sample.status != last.status)
        return true;
    if (item.filter.trigger == DataChangeTrigger::Status)
        return false;
    if (item.filter.trigger == DataChangeTrigger::StatusValueTimestamp &&
        sample.source_timestamp != last.source_timestamp) {
        return true;
    }
    if (item.filter.deadband_type == DeadbandType::Absolute) {
        auto now = numeric_value(sample.value);
        auto before = numeric_value(last.value);
        if (now && before)
            return std::fabs(*now - *before) > item.filter.deadband_value;
    }
    return !(sample.value == last.value);
}

void mark_overflow(DataValue& value) {
    value.status = StatusCode(value.status.code | info_bits::data_value | info_bits::overflow);
}

// A full queue drops a value. Past a queue of one the client learns of the gap from the Overflow
// bit: on the oldest value kept when the oldest went, on the newest when it replaced the last.
void enqueue(MonitoredItem& item, DataValue sample) {
    if (item.queue.size() < item.queue_size) {
        item.queue.push_back(std::move(sample));
        return;
    }
    bool mark = item.queue_size > 1;
    if (item.discard_oldest) {
        item.queue.pop_front();
        item.queue.push_back(std::move(sample));
        if (mark)
            mark_overflow(item.queue.front());
    } else {
        item.queue.back() = std::move(sample);
        if (mark)
            mark_overflow(item.queue.back());
    }
}

// Samples the item's node now and queues the value when it counts as a change. Changes are
// judged on the whole value; the time stamps the client did not ask for are dropped after.
void sample(MonitoredItem& item, const detail::AddressSpace& space, DateTime now) {
    auto value = space.read(item.item, TimestampsToReturn::Both, now);
    if (!changed(item, value))
        return;
    item.last_sample = value;
    auto timestamps = item.timestamps;
    if (timestamps == TimestampsToReturn::Server || timestamps == TimestampsToReturn::Neither)
        value.source_timestamp = {};
    if (timestamps == TimestampsToReturn::Source || timestamps == TimestampsToReturn::Neither)
        value.server_timestamp = {};
    enqueue(item, std::move(value));
}

// The node whose stored value an item reading `item` can watch, or null when the value is not
// stored (computed when read) or the attribute never changes.
const detail::Node* watchable(const detail::AddressSpace& space, const ReadValueId& item) {
    if (item.attribute_id != static_cast<uint32_t>(AttributeId::Value))
        return nullptr;
    const auto* node = space.find(item.node_id);
    if (node == nullptr || node->node_class != NodeClass::Variable || node->value_source)
        return nullptr;
    return node;
}

// The queue size granted to `item` for a request of `requested`: within 1 to max_queue_size and
// within what the server-wide sample budget has left besides the item's own share; 0 when not
// even one value fits.
uint32_t grant_queue_size(const MonitoredItem& item, uint32_t requested,
                          const detail::ItemUsage& usage, const ServerLimits& limits) {
    std::size_t others = usage.queue_slots - item.reservation.slots();
    std::size_t left = others < limits.max_queued_samples ? limits.max_queued_samples - others : 0;
    return uint32_t(
        std::min<std::size_t>(std::clamp<uint32_t>(requested, 1, max_queue_size), left));
}

// Applies requested monitoring parameters; a status when the filter is not supported. An item
// asking for a sampling interval of 0 samples on change when it can watch `node`. The item
// already holds its reservation.
StatusCode apply_parameters(MonitoredItem& item, const MonitoringParameters& parameters,
                            const Subscription& subscription, const detail::Node* node,
                            const ServerLimits& limits, const DecodeLimits& decode_limits,
                            const detail::ItemUsage& usage) {
    auto queue_size = grant_queue_size(item, parameters.queue_size, usage, limits);
    if (queue_size == 0)
        return status::BadResourceUnavailable;
    DataChangeFilter filter;
    if (!parameters.filter.empty()) {
        std::optional<DataChangeFilter> decoded;
        try {
            decoded = from_extension_object<DataChangeFilter>(parameters.filter, decode_limits);
        } catch (const DecodeError&) {
            return status::BadMonitoredItemFilterUnsupported;
        }
        if (!decoded || decoded->deadband_type == DeadbandType::Percent ||
            static_cast<uint32_t>(decoded->deadband_type) > 2 ||
            static_cast<int32_t>(decoded->trigger) < 0 ||
            static_cast<int32_t>(decoded->trigger) > 2) {
            return status::BadMonitoredItemFilterUnsupported;
        }
        filter = *decoded;
    }
    item.filter = filter;
    item.client_handle = parameters.client_handle;
    auto sampling = parameters.sampling_interval;
    item.watched = sampling == 0 ? node : nullptr;
    if (item.watched) {
        item.sampling_interval_ms = 0;
    } else {
        item.sampling_interval_ms = !std::isfinite(sampling) || sampling < 0
                                        ? subscription.publishing_interval_ms
                                        : std::max(sampling, limits.min_sampling_interval_ms);
        // An item that sampled on change has no timer running.
        if (item.next_sample == Clock::time_point::max())
            item.next_sample = Clock::now();
    }
    item.queue_size = queue_size;
    item.reservation.resize(queue_size);
    item.discard_oldest = parameters.discard_oldest;
    if (item.queue.size() > item.queue_size) {
        while (item.queue.size() > item.queue_size)
            item.queue.pop_front();
        if (item.queue_size > 1)
            mark_overflow(item.queue.front());
    }
    return status::Good;
}

bool valid_mode(MonitoringMode mode) {
    auto value = static_cast<int32_t>(mode);
    return value >= 0 && value <= 2;
}

}  // namespace

CreateSubscriptionResponse Server::Impl::create_subscription(RequestContext&, Session* session,
                                                             CreateSubscriptionRequest& request) {
    std::lock_guard lock(state_mutex);
    if (session->subscriptions.size() >= config.limits.max_subscriptions_per_session) {
        throw StatusError(status::BadTooManySubscriptions, "too many subscriptions");
    }
    auto revised = revise(config.limits, request.requested_publishing_interval,
                          request.requested_lifetime_count, request.requested_max_keep_alive_count);
    Subscription subscription;
    subscription.retransmission = detail::RetransmissionQueue(retransmission_budget);
    subscription.id = next_subscription_id++;
    subscription.publishing_interval_ms = revised.interval_ms;
    subscription.lifetime_count = revised.lifetime_count;
    subscription.max_keep_alive_count = revised.keep_alive_count;
    subscription.max_notifications_per_publish = request.max_notifications_per_publish;
    subscription.publishing_enabled = request.publishing_enabled;
    subscription.next_publish = Clock::now() + interval(revised.interval_ms);
    CreateSubscriptionResponse response;
    response.subscription_id = subscription.id;
    response.revised_publishing_interval = revised.interval_ms;
    response.revised_lifetime_count = revised.lifetime_count;
    response.revised_max_keep_alive_count = revised.keep_alive_count;
    session->subscriptions.emplace(subscription.id, std::move(subscription));
    return response;
}

ModifySubscriptionResponse Server::Impl::modify_subscription(RequestContext&, Session* session,
                                                             ModifySubscriptionRequest& request) {
    std::lock_guard lock(state_mutex);
    auto& subscription = find_subscription(*session, request.subscription_id);
    auto revised = revise(config.limits, request.requested_publishing_interval,
                          request.requested_lifetime_count, request.requested_max_keep_alive_count);
    subscription.publishing_interval_ms = revised.interval_ms;
    subscription.lifetime_count = revised.lifetime_count;
    subscription.max_keep_alive_count = revised.keep_alive_count;
    subscription.max_notifications_per_publish = request.max_notifications_per_publish;
    ModifySubscriptionResponse response;
    response.revised_publishing_interval = revised.interval_ms;
    response.revised_lifetime_count = revised.lifetime_count;
    response.revised_max_keep_alive_count = revised.keep_alive_count;
    return response;
}

SetPublishingModeResponse Server::Impl::set_publishing_mode(RequestContext&, Session* session,
                                                            SetPublishingModeRequest& request) {
    detail::check_operation_count(request.subscription_ids.size(),
                                  config.limits.max_operations_per_request);
    SetPublishingModeResponse response;
    std::lock_guard lock(state_mutex);
    for (auto id : request.subscription_ids) {
        auto found = session->subscriptions.find(id);
        if (found == session->subscriptions.end()) {
            response.results.push_back(status::BadSubscriptionIdInvalid);
            continue;
        }
        found->second.publishing_enabled = request.publishing_enabled;
        response.results.push_back(status::Good);
    }
    return response;
}

DeleteSubscriptionsResponse Server::Impl::delete_subscriptions(
    RequestContext&, Session* session, DeleteSubscriptionsRequest& request) {
    detail::check_operation_count(request.subscription_ids.size(),
                                  config.limits.max_operations_per_request);
    DeleteSubscriptionsResponse response;
    std::vector<Outgoing> outgoing;
    {
        std::lock_guard lock(state_mutex);
        for (auto id : request.subscription_ids) {
            bool erased = session->subscriptions.erase(id) > 0;
            response.results.push_back(erased ? status::Good : status::BadSubscriptionIdInvalid);
        }
        // Publish requests waiting for a subscription that no longer exists are answered now.
        if (session->subscriptions.empty()) {
            for (auto& pending : session->publish_queue) {
                outgoing.push_back(
                    {pending.connection, pending.request_id,
                     detail::service_fault(pending.request_handle, status::BadNoSubscription)});
            }
            session->publish_queue.clear();
        }
    }
    send_outgoing(outgoing);
    return response;
}

TransferSubscriptionsResponse Server::Impl::transfer_subscriptions(
    RequestContext&, Session*, TransferSubscriptionsRequest& request) {
    detail::check_operation_count(request.subscription_ids.size(),
                                  config.limits.max_operations_per_request);
    // Subscriptions stay with the session that created them; a client re-creates them.
    TransferSubscriptionsResponse response;
    for (std::size_t i = 0; i < request.subscription_ids.size(); ++i) {
        response.results.push_back(TransferResult{status::BadSubscriptionIdInvalid, {}});
    }
    return response;
}

CreateMonitoredItemsResponse Server::Impl::create_monitored_items(
    RequestContext&, Session* session, CreateMonitoredItemsRequest& request) {
    detail::check_operation_count(request.items_to_create.size(),
                                  config.limits.max_monitored_items_per_call);
    auto timestamps = static_cast<int32_t>(request.timestamps_to_return);
    if (timestamps < 0 || timestamps > static_cast<int32_t>(TimestampsToReturn::Neither)) {
        throw StatusError(status::BadTimestampsToReturnInvalid, "invalid TimestampsToReturn");
    }
    CreateMonitoredItemsResponse response;
    std::lock_guard lock(state_mutex);
    auto& subscription = find_subscription(*session, request.subscription_id);
    std::shared_lock space_lock(space.mutex());
    auto now = Clock::now();
    for (const auto& create : request.items_to_create) {
        MonitoredItemCreateResult result;
        auto probe = space.read(create.item_to_monitor, TimestampsToReturn::Neither, DateTime{});
        if (probe.status == status::BadNodeIdUnknown ||
            probe.status == status::BadAttributeIdInvalid ||
            probe.status == status::BadIndexRangeInvalid ||
            probe.status == status::BadDataEncodingInvalid) {
            result.status_code = probe.status;
        } else if (!valid_mode(create.monitoring_mode)) {
            result.status_code = status::BadMonitoringModeInvalid;
        } else if (subscription.items.size() >=
                       config.limits.max_monitored_items_per_subscription ||
                   item_usage.items >= config.limits.max_monitored_items) {
            result.status_code = status::BadTooManyMonitoredItems;
        } else {
            MonitoredItem item;
            item.reservation = detail::ItemReservation(item_usage, 0);
            item.item = create.item_to_monitor;
            item.mode = create.monitoring_mode;
            item.timestamps = request.timestamps_to_return;
            result.status_code = apply_parameters(item, create.requested_parameters, subscription,
                                                  watchable(space, create.item_to_monitor),
                                                  config.limits, decode_limits, item_usage);
            if (result.status_code.is_good()) {
                item.id = next_monitored_item_id++;
                item.next_sample = now;
                result.monitored_item_id = item.id;
                result.revised_sampling_interval = item.sampling_interval_ms;
                result.revised_queue_size = item.queue_size;
                subscription.items.emplace(item.id, std::move(item));
            }
        }
        response.results.push_back(std::move(result));
    }
    publisher_poked = true;
    publisher_wake.notify_all();
    return response;
}

ModifyMonitoredItemsResponse Server::Impl::modify_monitored_items(
    RequestContext&, Session* session, ModifyMonitoredItemsRequest& request) {
    detail::check_operation_count(request.items_to_modify.size(),
                                  config.limits.max_monitored_items_per_call);
    ModifyMonitoredItemsResponse response;
    std::lock_guard lock(state_mutex);
    auto& subscription = find_subscription(*session, request.subscription_id);
    std::shared_lock space_lock(space.mutex());
    for (const auto& modify : request.items_to_modify) {
        MonitoredItemModifyResult result;
        auto found = subscription.items.find(modify.monitored_item_id);
        if (found == subscription.items.end()) {
            result.status_code = status::BadMonitoredItemIdInvalid;
        } else {
            auto& item = found->second;
            result.status_code = apply_parameters(item, modify.requested_parameters, subscription,
                                                  watchable(space, item.item), config.limits,
                                                  decode_limits, item_usage);
            result.revised_sampling_interval = item.sampling_interval_ms;
            result.revised_queue_size = item.queue_size;
        }
        response.results.push_back(std::move(result));
    }
    return response;
}

SetMonitoringModeResponse Server::Impl::set_monitoring_mode(RequestContext&, Session* session,
                                                            SetMonitoringModeRequest& request) {
    detail::check_operation_count(request.monitored_item_ids.size(),
                                  config.limits.max_monitored_items_per_call);
    if (!valid_mode(request.monitoring_mode)) {
        throw StatusError(status::BadMonitoringModeInvalid, "invalid monitoring mode");
    }
    SetMonitoringModeResponse response;
    std::lock_guard lock(state_mutex);
    auto& subscription = find_subscription(*session, request.subscription_id);
    for (auto id : request.monitored_item_ids) {
        auto found = subscription.items.find(id);
        if (found == subscription.items.end()) {
            response.results.push_back(status::BadMonitoredItemIdInvalid);
            continue;
        }
        auto& item = found->second;
        if (item.mode == MonitoringMode::Disabled && request.monitoring_mode != item.mode) {
            // Re-enabled items report their current value again.
            item.last_sample.reset();
            item.next_sample = Clock::now();
        }
        if (request.monitoring_mode == MonitoringMode::Disabled)
            item.queue.clear();
        item.mode = request.monitoring_mode;
        response.results.push_back(status::Good);
    }
    return response;
}

DeleteMonitoredItemsResponse Server::Impl::delete_monitored_items(
    RequestContext&, Session* session, DeleteMonitoredItemsRequest& request) {
    detail::check_operation_count(request.monitored_item_ids.size(),
                                  config.limits.max_monitored_items_per_call);
    DeleteMonitoredItemsResponse response;
    std::lock_guard lock(state_mutex);
    auto& subscription = find_subscription(*session, request.subscription_id);
    for (auto id : request.monitored_item_ids) {
        bool erased = subscription.items.erase(id) > 0;
        response.results.push_back(erased ? status::Good : status::BadMonitoredItemIdInvalid);
    }
    return response;
}

std::optional<PublishResponse> Server::Impl::publish(RequestContext& context, Session* session,
                                                     PublishRequest& request) {
    std::vector<Outgoing> outgoing;
    {
        auto acknowledgements = request.subscription_acknowledgements.size();
        if (acknowledgements > 0) {
            detail::check_operation_count(acknowledgements,
                                          config.limits.max_operations_per_request);
        }
        std::lock_guard lock(state_mutex);
        detail::PendingPublish pending;
        pending.connection = context.connection;
        pending.request_id = context.request_id;
        pending.request_handle = request.request_header.request_handle;
        for (const auto& acknowledgement : request.subscription_acknowledgements) {
            auto found = session->subscriptions.find(acknowledgement.subscription_id);
            if (found == session->subscriptions.end()) {
                pending.acknowledgement_results.push_back(status::BadSubscriptionIdInvalid);
                continue;
            }
            bool known = found->second.retransmission.acknowledge(acknowledgement.sequence_number);
            pending.acknowledgement_results.push_back(known ? status::Good
                                                            : status::BadSequenceNumberUnknown);
        }
        if (session->subscriptions.empty()) {
            throw StatusError(status::BadNoSubscription, "no subscription");
        }
        auto hint = request.request_header.timeout_hint;
        pending.deadline =
            hint == 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(hint);
        session->publish_queue.push_back(std::move(pending));
        if (session->publish_queue.size() > config.limits.max_publish_requests_per_session) {
            auto& oldest = session->publish_queue.front();
            outgoing.push_back(
                {oldest.connection, oldest.request_id,
                 detail::service_fault(oldest.request_handle, status::BadTooManyPublishRequests)});
            session->publish_queue.pop_front();
        }
        publisher_poked = true;
    }
    publisher_wake.notify_all();
    send_outgoing(outgoing);
    return std::nullopt;
}

RepublishResponse Server::Impl::republish(RequestContext&, Session* session,
                                          RepublishRequest& request) {
    std::lock_guard lock(state_mutex);
    auto& subscription = find_subscription(*session, request.subscription_id);
    if (const auto* message =
            subscription.retransmission.find(request.retransmit_sequence_number)) {
        RepublishResponse response;
        response.notification_message = *message;
        return response;
    }
    throw StatusError(status::BadMessageNotAvailable, "message not available");
}

void Server::Impl::end_session(Session& session, StatusCode status,
                               std::vector<Outgoing>& outgoing) {
    for (auto& pending : session.publish_queue) {
        outgoing.push_back({pending.connection, pending.request_id,
                            detail::service_fault(pending.request_handle, status)});
    }
    session.publish_queue.clear();
    session.subscriptions.clear();
}

namespace {

// Builds one Publish answer for `subscription` from the session's oldest queued request:
// notifications when `with_data`, otherwise a keep-alive.
Outgoing answer_publish(Session& session, Subscription& subscription, bool with_data) {
    auto pending = std::move(session.publish_queue.front());
    session.publish_queue.pop_front();
    PublishResponse response;
    detail::fill_response_header(response.response_header, pending.request_handle);
    response.subscription_id = subscription.id;
    response.results = std::move(pending.acknowledgement_results);
    auto& message = response.notification_message;
    message.publish_time = DateTime::now();
    if (with_data) {
        DataChangeNotification change;
        auto limit = subscription.max_notifications_per_publish;
        for (auto& [id, item] : subscription.items) {
            if (item.mode != MonitoringMode::Reporting)
                continue;
            while (!item.queue.empty() && (limit == 0 || change.monitored_items.size() < limit)) {
                change.monitored_items.push_back(
                    {item.client_handle, std::move(item.queue.front())});
                item.queue.pop_front();
            }
            if (!item.queue.empty())
                response.more_notifications = true;
        }
        message.sequence_number = subscription.next_sequence_number;
        subscription.next_sequence_number = subscription.next_sequence_number == 0xFFFFFFFFu
                                                ? 1
                                                : subscription.next_sequence_number + 1;
        message.notification_data.push_back(to_extension_object(change));
        subscription.retransmission.push(message);
    } else {
        // A keep-alive carries the sequence number the next notification will have.
        message.sequence_number = subscription.next_sequence_number;
    }
    response.available_sequence_numbers = subscription.retransmission.sequence_numbers();
    return {pending.connection, pending.request_id, std::move(response)};
}

bool has_notifications(const Subscription& subscription) {
    if (!subscription.publishing_enabled)
        return false;
    for (const auto& [id, item] : subscription.items) {
        if (item.mode == MonitoringMode::Reporting && !item.queue.empty())
            return true;
    }
    return false;
}

}  // namespace

void Server::Impl::run_cycles(Clock::time_point now, std::vector<Outgoing>& outgoing) {
    // Sessions that stopped talking expire with everything they own.
    for (auto it = sessions.begin(); it != sessions.end();) {
        auto& session = *it->second;
        if (now - session.last_activity > interval(session.timeout_ms)) {
            end_session(session, status::BadSessionClosed, outgoing);
            it = sessions.erase(it);
            continue;
        }
        auto& queue = session.publish_queue;
        // Requests of connections that have ended would swallow notifications.
        std::erase_if(queue,
                      [](const auto& pending) { return pending.connection->finished.load(); });
        for (auto pending = queue.begin(); pending != queue.end();) {
            if (pending->deadline <= now) {
                outgoing.push_back(
                    {pending->connection, pending->request_id,
                     detail::service_fault(pending->request_handle, status::BadTimeout)});
                pending = queue.erase(pending);
            } else {
                ++pending;
            }
        }
        ++it;
    }

    // One shared lock for all samples of this pass: no sample sees part of a value batch.
    {
        std::shared_lock lock(space.mutex());
        auto timestamp = DateTime::now();
        for (auto& [token, session] : sessions) {
            for (auto& [sid, subscription] : session->subscriptions) {
                for (auto& [iid, item] : subscription.items) {
                    if (item.mode == MonitoringMode::Disabled || item.next_sample > now)
                        continue;
                    // An item on change takes its first sample here and the others as values
                    // are stored, which may have begun already.
                    if (!item.watched || !item.last_sample)
                        sample(item, space, timestamp);
                    if (item.watched) {
                        item.next_sample = Clock::time_point::max();
                        continue;
                    }
                    item.next_sample += interval(item.sampling_interval_ms);
                    if (item.next_sample <= now)
                        item.next_sample = now + interval(item.sampling_interval_ms);
                }
            }
        }
    }

    for (auto& [token, session_pointer] : sessions) {
        auto& session = *session_pointer;
        for (auto it = session.subscriptions.begin(); it != session.subscriptions.end();) {
            auto& subscription = it->second;
            bool cycle_due = subscription.next_publish <= now;
            if (cycle_due) {
                subscription.next_publish += interval(subscription.publishing_interval_ms);
                if (subscription.next_publish <= now) {
                    subscription.next_publish = now + interval(subscription.publishing_interval_ms);
                }
            }
            bool data = has_notifications(subscription);
            bool keep_alive_due = false;
            if (cycle_due && !data) {
                keep_alive_due = subscription.first_cycle || ++subscription.keep_alive_counter >=
                                                                 subscription.max_keep_alive_count;
            }
            bool wants_to_publish = (cycle_due && (data || keep_alive_due)) || subscription.late;
            if (wants_to_publish && !session.publish_queue.empty()) {
                outgoing.push_back(answer_publish(session, subscription, data));
                subscription.keep_alive_counter = 0;
                subscription.lifetime_counter = 0;
                subscription.first_cycle = false;
                // What did not fit into this answer goes with the next Publish request, not a
                // cycle later: at one answer per cycle a busy item's queue would overflow.
                subscription.late = data && has_notifications(subscription);
            } else if (cycle_due && session.publish_queue.empty()) {
                subscription.late = subscription.late || wants_to_publish;
                // Without Publish requests for its whole lifetime the subscription is dropped.
                if (++subscription.lifetime_counter >= subscription.lifetime_count) {
                    it = session.subscriptions.erase(it);
                    continue;
                }
            }
            ++it;
        }
    }
}

void Server::Impl::publish_remaining(std::vector<Outgoing>& outgoing) {
    for (auto& [token, session] : sessions) {
        std::erase_if(session->publish_queue,
                      [](const auto& pending) { return pending.connection->finished.load(); });
        for (auto& [sid, subscription] : session->subscriptions) {
            while (has_notifications(subscription) && !session->publish_queue.empty())
                outgoing.push_back(answer_publish(*session, subscription, true));
        }
    }
}

void Server::Impl::sample_stored(std::vector<const detail::Node*> stored, DateTime now) {
    std::ranges::sort(stored, std::ranges::less{});
    for (auto& [token, session] : sessions) {
        for (auto& [sid, subscription] : session->subscriptions) {
            for (auto& [iid, item] : subscription.items) {
                if (item.watched && item.mode != MonitoringMode::Disabled &&
                    std::ranges::binary_search(stored, item.watched, std::ranges::less{})) {
                    sample(item, space, now);
                }
            }
        }
    }
}

void Server::Impl::publish_loop() {
    std::vector<Outgoing> outgoing;
    // The allocator keeps what a client's queues and messages held after the client has gone,
    // in one pool per thread that allocated it: without handing it back, every burst would
    // raise the gateway's resident memory for good.
    constexpr auto trim_period = std::chrono::seconds(10);
    auto next_trim = Clock::now() + trim_period;
    std::unique_lock lock(state_mutex);
    while (running) {
        if (Clock::now() >= next_trim) {
            lock.unlock();
            ::malloc_trim(0);
            lock.lock();
            next_trim = Clock::now() + trim_period;
        }
        try {
            run_cycles(Clock::now(), outgoing);
        } catch (const std::exception& error) {
            // Out of memory in a cycle: what was answered so far still goes out, the requests
            // of the cycle that failed time out at their clients, and publishing goes on.
            std::fprintf(stderr, "opcua server: a publishing cycle failed: %s\n", error.what());
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            lock.lock();
        }
        if (!outgoing.empty()) {
            lock.unlock();
            send_outgoing(outgoing);
            lock.lock();
            continue;
        }
        // Sleep until the next sample or publishing cycle is due, or a request pokes us.
        wait_for_cycle(lock);
    }
}

void Server::Impl::wait_for_cycle(std::unique_lock<std::mutex>& lock) {
    auto next = Clock::now() + std::chrono::milliseconds(100);
    for (auto& [token, session] : sessions) {
        for (auto& [sid, subscription] : session->subscriptions) {
            next = std::min(next, subscription.next_publish);
            for (auto& [iid, item] : subscription.items) {
                if (item.mode != MonitoringMode::Disabled)
                    next = std::min(next, item.next_sample);
            }
        }
    }
    publisher_wake.wait_until(lock, next, [this] { return publisher_poked || !running; });
    publisher_poked = false;
}

}  // namespace opcua
