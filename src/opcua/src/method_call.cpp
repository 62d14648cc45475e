// The Call service: each method is checked against its object and its declared inputs under the
// address space's lock, then its handler runs with no lock held (it may store values).
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "server_impl.hpp"

namespace opcua {

using detail::RequestContext;
using detail::Session;

namespace {

// Writes one line to stderr, prefixed so server messages stand apart.
void log_line(const std::string& text) {
    std::fprintf(stderr, "opcua server: %s\n", text.c_str());
}

// A result carrying only a status, with no argument results or outputs.
CallMethodResult failed(StatusCode status) {
    CallMethodResult result;
    result.status_code = status;
    return result;
}

// Whether `method` is a component of `object` (HasComponent or one of its subtypes).
bool is_component(const detail::AddressSpace& space, const detail::Node& object,
                  const NodeId& method) {
    // Only forward references count, and their type must be HasComponent or a subtype, as the
    // address space judges it.
    for (const auto& reference : object.references) {
        if (reference.forward && reference.target == method &&
            space.is_subtype(reference.type, NodeId(id::HasComponent))) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<CallResponse> Server::Impl::call(RequestContext& context, Session* session,
                                               CallRequest& request) {
    detail::check_operation_count(request.methods_to_call.size(),
                                  config.limits.max_nodes_per_method_call);
    auto connection = context.connection;
    // Everything the call needs is captured by value, because it runs on the connection's caller
    // thread after this function has returned. Only the session's id is taken, and the methods are
    // moved out of the request.
    auto run = [this, connection, request_id = context.request_id,
                handle = request.request_header.request_handle, session_id = session->session_id,
                methods = std::move(request.methods_to_call)] {
        std::vector<uint8_t> body;
        try {
            CallResponse response;
            response.results.reserve(methods.size());
            // Methods run in request order; call_one turns each failure into that method's result,
            // so one bad method does not stop the rest.
            for (const auto& item : methods)
                response.results.push_back(call_one(session_id, item));
            detail::fill_response_header(response.response_header, handle);
            send(*connection, request_id, response, body);
        } catch (const std::exception& error) {
            log_line(std::string("Call failed: ") + error.what());
            try {
                send(*connection, request_id,
                     detail::service_fault(handle, dynamic_cast<const std::bad_alloc*>(&error)
                                                       ? status::BadOutOfMemory
                                                       : status::BadInternalError),
                     body);
            } catch (const std::exception&) {
                // When not even the fault can be sent, the socket is shut down.
                connection->socket.shutdown();  // the reader ends the connection
            }
        }
    };
    // calls_mutex guards the queue, the closed flag and the start of the caller thread.
    std::lock_guard lock(connection->calls_mutex);
    // With the queue full the request fails at once, and nothing is queued.
    if (connection->calls.size() >= config.limits.max_queued_calls_per_connection) {
        throw StatusError(status::BadTooManyOperations,
                          "more Call requests wait on this connection than the server allows");
    }
    // The caller thread is started by the first Call on a connection; it runs that connection's
    // calls one at a time, in the order they arrived.
    if (!connection->caller.joinable()) {
        connection->caller = std::thread([&c = *connection] {
            std::unique_lock calls_lock(c.calls_mutex);
            while (true) {
                // The thread returns only when woken with an empty queue, which after calls_closed
                // is what finish_calls leaves behind.
                c.calls_ready.wait(calls_lock, [&] { return !c.calls.empty() || c.calls_closed; });
                if (c.calls.empty())
                    return;
                auto next = std::move(c.calls.front());
                c.calls.pop_front();
                // The lock is released while a call runs, so new calls can be queued and
                // finish_calls can close the queue meanwhile.
                calls_lock.unlock();
                next();
                calls_lock.lock();
            }
        });
    }
    connection->calls.push_back(std::move(run));
    connection->calls_ready.notify_all();
    // No response is returned here; the queued call sends it when it runs.
    return std::nullopt;
}

void Server::Impl::finish_calls(detail::Connection& connection) {
    // Calls not yet started are dropped: no one is left to hear their answers, and a stopping
    // server waits only for the one that runs.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(connection.calls_mutex);
        // Set together with the swap under the lock, so the caller thread either sees an empty,
        // closed queue and returns, or is already running its current call.
        connection.calls_closed = true;
        dropped.swap(connection.calls);
    }
    connection.calls_ready.notify_all();
    // A connection that never made a Call has no caller thread to join.
    if (connection.caller.joinable())
        connection.caller.join();
}

CallMethodResult Server::Impl::call_one(const NodeId& session_id, const CallMethodRequest& item) {
    MethodCall call{item.object_id, item.method_id, session_id, {}};
    std::shared_ptr<const detail::Method> method;
    CallMethodResult result;
    {
        // The shared lock is held only while the call is checked; it is released at the end of
        // this block, before the handler runs.
        std::shared_lock lock(space.mutex());
        if (item.object_id.is_null())
            return failed(status::BadNodeIdInvalid);
        const auto* object = space.find(item.object_id);
        if (object == nullptr)
            return failed(status::BadNodeIdUnknown);
        // A method may be called on an Object or an ObjectType node, and on no other node class.
        if (object->node_class != NodeClass::Object && object->node_class != NodeClass::ObjectType)
            return failed(status::BadNodeIdInvalid);
        const auto* method_node = space.find(item.method_id);
        auto found = methods.find(item.method_id);
        // A method needs a Method node, a registered handler and a component reference from the
        // object; any one missing gives BadMethodInvalid.
        if (method_node == nullptr || method_node->node_class != NodeClass::Method ||
            found == methods.end() || !is_component(space, *object, item.method_id)) {
            return failed(status::BadMethodInvalid);
        }
        if (!method_node->executable)
            return failed(status::BadNotExecutable);
        // A shared owner of the method, so its handler and declared outputs stay usable after the
        // lock is released.
        method = found->second;
        const auto& declared = method->inputs;
        // A wrong number of arguments is refused before any is converted, so no argument results
        // are returned in that case.
        if (item.input_arguments.size() < declared.size())
            return failed(status::BadArgumentsMissing);
        if (item.input_arguments.size() > declared.size())
            return failed(status::BadTooManyArguments);
        // Every input gets its own result, so a client sees each one that is wrong.
        bool all_fit = true;
        result.input_argument_results.resize(declared.size());
        // Each input is converted to its declared type and rank. With three declared inputs and
        // only the second unfit, entry 1 holds BadTypeMismatch and the call's status is
        // BadInvalidArgument.
        for (std::size_t i = 0; i < declared.size(); ++i) {
            auto converted = space.convert_value(item.input_arguments[i], declared[i].data_type,
                                                 declared[i].value_rank);
            if (converted) {
                call.inputs.push_back(std::move(*converted));
            } else {
                result.input_argument_results[i] = status::BadTypeMismatch;
                all_fit = false;
            }
        }
        if (!all_fit) {
            result.status_code = status::BadInvalidArgument;
            return result;
        }
        // Cleared when every input fits, so argument results come back only with a failure.
        result.input_argument_results.clear();
    }
    try {
        // The handler runs with no lock held.
        auto outcome = method->handler(call);
        // A good answer with a different number of outputs than declared is logged and failed as
        // BadInternalError, and its outputs are dropped.
        if (outcome.status.is_good() && outcome.outputs.size() != method->outputs.size()) {
            log_line("method " + item.method_id.to_string() + " answered " +
                     std::to_string(outcome.outputs.size()) + " outputs for " +
                     std::to_string(method->outputs.size()) + " declared");
            return failed(status::BadInternalError);
        }
        result.status_code = outcome.status;
        if (outcome.status.is_good())
            result.output_arguments = std::move(outcome.outputs);
    } catch (const StatusError& error) {
        // A handler may throw StatusError to fail the call with a chosen status.
        result.status_code = error.status();
    } catch (const std::exception& error) {
        // A fault in one handler fails that call; the others of the request still run.
        log_line("method " + item.method_id.to_string() + " failed: " + error.what());
        result.status_code = status::BadInternalError;
    }
    return result;
}

}  // namespace opcua
