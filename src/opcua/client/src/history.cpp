// HistoryRead of raw values over the raw service() call, following the server's continuation
// points and releasing them when a read stops early.
#include <algorithm>

#include "opcua/client.hpp"

namespace opcua {
namespace {

// The nodes still being read and the continuation point each continues from.
struct OpenRead {
    // Position of the node in the caller's `nodes`. The same number is passed to the callback and
    // used as the slot in `statuses` and `counts`, so it must stay below `nodes.size()`.
    std::size_t index = 0;
    // Empty on the first request of a node, so the server starts at `query.start`. After that it
    // holds the point the server returned in its last result for this node.
    ByteString continuation_point;
};

// Builds one HistoryRead for the reads in `open`, keeping their order, because the caller matches
// results to reads by position. Continuing reads and release requests get the same raw-read
// details.
HistoryReadRequest request_for(const std::vector<NodeId>& nodes, const std::vector<OpenRead>& open,
                               const RawHistoryQuery& query) {
    ReadRawModifiedDetails details;
    details.start_time = query.start;
    details.end_time = query.end;
    details.return_bounds = query.return_bounds;
    // Values per node come from `values_per_call` if it is set, or else from `max_values`, and are
    // then capped by `max_values`. For example, values_per_call 1000 with max_values 250 gives
    // 250. With both at 0 the request carries 0.
    details.num_values_per_node =
        query.values_per_call != 0 ? query.values_per_call : query.max_values;
    if (query.max_values != 0)
        details.num_values_per_node = std::min(details.num_values_per_node, query.max_values);
    HistoryReadRequest request;
    request.history_read_details = to_extension_object(details);
    request.timestamps_to_return = query.timestamps;
    for (const auto& read : open) {
        HistoryReadValueId item;
        item.node_id = nodes[read.index];
        item.continuation_point = read.continuation_point;
        request.nodes_to_read.push_back(std::move(item));
    }
    return request;
}

}  // namespace

// Calls `on_values` once for each non-empty page of a node's values, in the order the pages
// arrive. A node stops when it has no continuation point left, when the callback returns false,
// when `max_values` is reached or when its status is not good. Each node's entry in the returned
// vector is the status of its last result.
std::vector<StatusCode> Client::history_read_raw(const std::vector<NodeId>& nodes,
                                                 const RawHistoryQuery& query,
                                                 const HistoryCallback& on_values) {
    std::vector<StatusCode> statuses(nodes.size());
    // Counts the values delivered so far for each node. The `max_values` budget is checked against
    // this count.
    std::vector<std::size_t> counts(nodes.size(), 0);
    std::vector<OpenRead> open;
    // Every node starts as an open read with an empty continuation point.
    for (std::size_t i = 0; i < nodes.size(); ++i)
        open.push_back({i, {}});
    // Requests are split by the server's MaxNodesPerHistoryReadData.
    const std::size_t per_request = operation_limits().max_nodes_per_history_read_data;
    // Splits reads into chunks of at most `per_request`, where 0 means one chunk. For example, 5
    // reads with per_request 2 give chunks of 2, 2 and 1. An empty list gives no chunks, so
    // `release` then sends nothing.
    auto batches = [per_request](const std::vector<OpenRead>& reads) {
        std::vector<std::vector<OpenRead>> split;
        for (std::size_t first = 0; first < reads.size();) {
            auto size =
                per_request == 0 ? reads.size() : std::min(per_request, reads.size() - first);
            split.emplace_back(reads.begin() + std::ptrdiff_t(first),
                               reads.begin() + std::ptrdiff_t(first + size));
            first += size;
        }
        return split;
    };
    // The reads to stop whose continuation points the server still holds.
    std::vector<OpenRead> to_release;
    auto release = [&] {
        // The list is taken out and cleared before any request goes out. A moved-from vector is
        // only valid, not surely empty. Each batch is sent with `release_continuation_points` set,
        // and the responses are ignored.
        auto reads = std::move(to_release);
        to_release.clear();
        for (const auto& batch : batches(reads)) {
            auto request = request_for(nodes, batch, query);
            request.release_continuation_points = true;
            service(std::move(request));
        }
    };
    // Answers one response's results, in the order of `batch`; the reads that go on join next.
    auto take = [&](std::vector<OpenRead>& batch, HistoryReadResponse& response,
                    std::vector<OpenRead>& next) {
        // Results are matched to `batch` by position, so a count that differs cannot be matched to
        // nodes. The throw reaches the catch below, which releases what is still open.
        if (response.results.size() != batch.size()) {
            throw StatusError(status::BadUnknownResponse,
                              "HistoryRead answered " + std::to_string(response.results.size()) +
                                  " results for " + std::to_string(batch.size()) + " nodes");
        }
        for (std::size_t k = 0; k < batch.size(); ++k) {
            auto& result = response.results[k];
            const auto index = batch[k].index;
            statuses[index] = result.status_code;
            std::vector<DataValue> values;
            if (auto data = from_extension_object<HistoryData>(result.history_data))
                values = std::move(data->data_values);
            // Trims a page to what is left of the budget. With max_values 250, 200 already
            // delivered and 100 received, 50 are kept. `counts` never passes `max_values`, so the
            // subtraction cannot wrap.
            if (query.max_values != 0)
                values.resize(
                    std::min<std::size_t>(values.size(), query.max_values - counts[index]));
            counts[index] += values.size();
            // An empty page skips the callback and counts as wanted. A node whose page came back
            // empty therefore still follows its continuation point.
            bool wanted = values.empty() || on_values(index, values);
            // Without a continuation point the server has finished this node, and there is nothing
            // to release.
            if (result.continuation_point.data.empty())
                continue;
            OpenRead read{index, std::move(result.continuation_point)};
            bool full = query.max_values != 0 && counts[index] >= query.max_values;
            // The read goes on only if the callback wants more, budget remains and the status is
            // good. Otherwise its point is queued for release so the server can free it.
            if (wanted && !full && result.status_code.is_good())
                next.push_back(std::move(read));
            else
                to_release.push_back(std::move(read));
        }
    };
    std::vector<OpenRead> next;
    try {
        // Each round sends every open read in batches. The reads that go on form the next round,
        // and the stopped ones are released at the end of that round.
        while (!open.empty()) {
            next.clear();
            for (auto& batch : batches(open)) {
                auto response = service(request_for(nodes, batch, query));
                take(batch, response, next);
            }
            open = std::move(next);
            release();
        }
    } catch (...) {
        // Best effort: the server lets the points go with the session anyway.
        try {
            // On failure, everything not yet finished is released: the reads of the current round
            // and those already gathered for the next one.
            to_release.insert(to_release.end(), open.begin(), open.end());
            to_release.insert(to_release.end(), next.begin(), next.end());
            release();
        } catch (const StatusError&) {
        }
        // The original exception is rethrown. A StatusError raised while releasing is swallowed so
        // that it cannot replace it.
        throw;
    }
    return statuses;
}

// Gathers every delivered value per node. The callback always returns true, so a node stops only
// at its end, at `max_values` or at a status that is not good.
std::vector<HistoryValues> Client::history_read_raw(const std::vector<NodeId>& nodes,
                                                    const RawHistoryQuery& query) {
    std::vector<HistoryValues> results(nodes.size());
    auto statuses = history_read_raw(
        nodes, query, [&results](std::size_t index, std::vector<DataValue>& values) {
            auto& kept = results[index].values;
            kept.insert(kept.end(), std::make_move_iterator(values.begin()),
                        std::make_move_iterator(values.end()));
            return true;
        });
    for (std::size_t i = 0; i < nodes.size(); ++i)
        results[i].status = statuses[i];
    return results;
}

std::vector<DataValue> Client::history_read_raw(const NodeId& node, const RawHistoryQuery& query) {
    // Exactly one node is passed in, so `at(0)` always finds a result.
    auto result = std::move(history_read_raw(std::vector<NodeId>{node}, query).at(0));
    // Only a bad status throws. An uncertain status still returns the values read.
    if (result.status.is_bad()) {
        throw StatusError(result.status, "history read of " + node.to_string() +
                                             " failed: " + status_name(result.status));
    }
    return std::move(result.values);
}

}  // namespace opcua
