// Method calls over the raw service() call, split by the server's MaxNodesPerMethodCall.
#include "client_impl.hpp"

namespace opcua {

// The calls are split into parts of at most the server's MaxNodesPerMethodCall. Each part becomes
// one Call request with the same timeout.
std::vector<CallMethodResult> Client::call(const std::vector<CallMethodRequest>& calls,
                                           std::chrono::milliseconds timeout) {
    return client_detail::in_slices<CallMethodResult>(
        calls, operation_limits().max_nodes_per_method_call,
        [&](std::vector<CallMethodRequest> part) {
            CallRequest request;
            request.methods_to_call = std::move(part);
            return service(std::move(request), timeout).results;
        });
}

std::vector<Variant> Client::call(const NodeId& object, const NodeId& method,
                                  const std::vector<Variant>& inputs,
                                  std::chrono::milliseconds timeout) {
    // A single-method call. `at(0)` throws if the server answered with no result.
    auto results = call({CallMethodRequest{object, method, inputs}}, timeout);
    auto& result = results.at(0);
    if (result.status_code.is_bad()) {
        std::string what = "call of " + method.to_string() + " on " + object.to_string() +
                           " refused by the server: " + status_name(result.status_code);
        // Names each rejected input, counted from 1. For example, a bad second argument adds ";
        // input 2: " and its status name.
        for (std::size_t i = 0; i < result.input_argument_results.size(); ++i) {
            auto input = result.input_argument_results[i];
            if (input.is_bad())
                what += "; input " + std::to_string(i + 1) + ": " + status_name(input);
        }
        // The per-argument statuses are moved into the exception, so the caller can inspect them.
        throw MethodCallError(result.status_code, what, std::move(result.input_argument_results));
    }
    return std::move(result.output_arguments);
}

}  // namespace opcua
