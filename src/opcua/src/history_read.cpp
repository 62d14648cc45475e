// HistoryRead of raw values from the variables' history rings, in pieces that continuation
// points resume.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "server_impl.hpp"

namespace opcua {

using detail::HistoryContinuation;
using detail::RequestContext;
using detail::Session;

namespace {

// What a request asks of one node before it is read: a fresh read or a continued one.
struct PendingRead {
    // Set only when the request names a continuation point that cannot be used; a node without one
    // keeps the default and is read fresh.
    StatusCode status;
    std::optional<HistoryContinuation> continued;
};

// TimestampsToReturn of a HistoryRead: only source time stamps are kept.
StatusCode check_history_timestamps(TimestampsToReturn timestamps) {
    // Source and Both are served, and Server is refused node by node; any other value throws,
    // which fails the whole request rather than one result.
    switch (timestamps) {
        case TimestampsToReturn::Source:
        case TimestampsToReturn::Both:
            return status::Good;
        case TimestampsToReturn::Server:
            return status::BadTimestampNotSupported;
        default:
            throw StatusError(status::BadTimestampsToReturnInvalid,
                              "HistoryRead needs source or server time stamps");
    }
}

}  // namespace

HistoryReadResponse Server::Impl::history_read(RequestContext&, Session* session,
                                               HistoryReadRequest& request) {
    detail::check_operation_count(request.nodes_to_read.size(),
                                  config.limits.max_nodes_per_history_read);
    const auto count = request.nodes_to_read.size();
    HistoryReadResponse response;
    response.results.resize(count);
    // Checked once here but applied to each node later, after continuation points are looked up,
    // so a refused timestamp choice still uses up the points it names.
    const StatusCode timestamps_status = check_history_timestamps(request.timestamps_to_return);

    // Filled under state_mutex before the address space is locked, so the two locks are never held
    // together.
    std::vector<PendingRead> reads(count);
    {
        // A continuation point is used up by the call that names it: continued below under a
        // new key, or released here.
        std::lock_guard lock(state_mutex);
        for (std::size_t i = 0; i < count; ++i) {
            const auto& key = request.nodes_to_read[i].continuation_point.data;
            if (key.empty())
                continue;
            auto found = session->continuation_points.find(key);
            auto* point = found == session->continuation_points.end()
                              ? nullptr
                              : std::get_if<HistoryContinuation>(&found->second);
            // The key may name a point of another service (the variant holds no
            // HistoryContinuation) or one made for a different node; either is refused for this
            // node alone.
            if (point == nullptr || point->node_id != request.nodes_to_read[i].node_id) {
                reads[i].status = status::BadContinuationPointInvalid;
                continue;
            }
            // Moved out and erased, so this call owns the read's state; it returns to the session
            // only if read_raw reports that more values remain.
            reads[i].continued = std::move(*point);
            session->continuation_points.erase(found);
        }
    }
    // A release answers each node with only the outcome of its lookup. The named points were
    // already erased above, and the details are never decoded.
    if (request.release_continuation_points) {
        for (std::size_t i = 0; i < count; ++i)
            response.results[i].status_code = reads[i].status;
        return response;
    }

    auto details =
        from_extension_object<ReadRawModifiedDetails>(request.history_read_details, decode_limits);
    // A null type id means no details were sent, which is invalid; any other type is a history
    // kind not kept here, which is unsupported.
    if (!details) {
        // Processed, at-time and event histories are not kept.
        throw StatusError(request.history_read_details.type_id.is_null()
                              ? status::BadHistoryOperationInvalid
                              : status::BadHistoryOperationUnsupported,
                          "HistoryRead reads raw values only");
    }
    detail::RawQuery fresh;
    // A bad status here fails only fresh reads; a continued read keeps the query stored with its
    // continuation point.
    const StatusCode details_status = detail::make_raw_query(*details, fresh);

    // A response stays well within the message size however many nodes it answers.
    const std::size_t per_node_limit = std::max<std::size_t>(
        1, std::min<std::size_t>(config.limits.max_history_values_per_node,
                                 config.limits.max_history_values_per_response / count));
    // Holds the state of each read that did not finish, to be stored under a new key once the
    // address space's lock is released.
    std::vector<std::optional<HistoryContinuation>> more(count);
    {
        std::shared_lock lock(space.mutex());
        for (std::size_t i = 0; i < count; ++i) {
            const auto& item = request.nodes_to_read[i];
            auto& result = response.results[i];
            auto& read = reads[i];
            const auto* node = space.find(item.node_id);
            // The first failing check decides a node's status, so a bad continuation point is
            // reported before an unknown node or bad details.
            if (read.status.is_bad()) {
                result.status_code = read.status;
            } else if (node == nullptr) {
                result.status_code = status::BadNodeIdUnknown;
            } else if (!node->history) {
                result.status_code = status::BadHistoryOperationUnsupported;
            } else if (!item.data_encoding.name.empty()) {
                result.status_code = status::BadDataEncodingInvalid;
            } else if (!item.index_range.empty()) {
                result.status_code = status::BadIndexRangeInvalid;
            } else if (timestamps_status.is_bad()) {
                result.status_code = timestamps_status;
            } else if (!read.continued && details_status.is_bad()) {
                result.status_code = details_status;
            } else if (read.continued &&
                       read.continued->cursor.generation != node->history->generation()) {
                result.status_code = status::BadContinuationPointInvalid;
            } else {
                const auto& ring = *node->history;
                // A fresh read stores a copy of the shared query next to its own cursor, so later
                // calls resume the same query.
                HistoryContinuation state =
                    read.continued ? std::move(*read.continued)
                                   : HistoryContinuation{item.node_id, fresh,
                                                         detail::start_raw_read(ring, fresh)};
                std::size_t limit = per_node_limit;
                // With the per-node limit at 3 and the client asking 2 values a call, each call
                // returns at most 2; a request of 0 leaves the limit at 3.
                if (state.query.values_per_call != 0)
                    limit = std::min<std::size_t>(limit, state.query.values_per_call);
                HistoryData data;
                bool remaining =
                    detail::read_raw(ring, state.query, state.cursor, limit, data.data_values);
                // GoodNoData only when nothing was returned and nothing remains; an empty piece
                // followed by more values keeps the default status.
                if (data.data_values.empty() && !remaining)
                    result.status_code = status::GoodNoData;
                result.history_data = to_extension_object(data);
                if (remaining)
                    more[i] = std::move(state);
            }
        }
    }

    // When no read is left unfinished, the session's state lock is never taken again.
    bool continued = false;
    for (const auto& state : more)
        continued = continued || state.has_value();
    if (!continued)
        return response;
    std::lock_guard lock(state_mutex);
    for (std::size_t i = 0; i < count; ++i) {
        if (!more[i])
            continue;
        auto& result = response.results[i];
        // Each unfinished read gets its own key. An empty key means the session can hold no more
        // points, and the partial data is dropped too, since the client could not resume after it.
        auto key = new_continuation_point(*session);
        if (key.data.empty()) {
            result.status_code = status::BadNoContinuationPoints;
            result.history_data = {};
            continue;
        }
        session->continuation_points[key.data] = std::move(*more[i]);
        result.continuation_point = std::move(key);
    }
    return response;
}

}  // namespace opcua
