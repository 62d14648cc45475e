// The Call service: each method is checked against its object and its declared inputs under the
// address space's lock, then its handler runs with no lock held (it may store values).
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "server_impl.hpp"

namespace opcua {

using detail::RequestContext;
using detail::Session;

namespace {

CallMethodResult failed(StatusCode status) {
    CallMethodResult result;
    result.status_code = status;
    return result;
}

// Whether `method` is a component of `object` (HasComponent or one of its subtypes).
bool is_component(const detail::AddressSpace& space, const detail::Node& object,
                  const NodeId& method) {
    for (const auto& reference : object.references) {
        if (reference.forward && reference.target == method &&
            space.is_subtype(reference.type, NodeId(id::HasComponent))) {
            return true;
        }
    }
    return false;
}

}  // namespace

CallResponse Server::Impl::call(RequestContext&, Session* session, CallRequest& request) {
    detail::check_operation_count(request.methods_to_call.size(),
                                  config.limits.max_nodes_per_method_call);
    CallResponse response;
    response.results.reserve(request.methods_to_call.size());
    for (const auto& item : request.methods_to_call)
        response.results.push_back(call_one(*session, item));
    return response;
}

CallMethodResult Server::Impl::call_one(const Session& session, const CallMethodRequest& item) {
    MethodCall call{item.object_id, item.method_id, session.session_id, {}};
    std::shared_ptr<const detail::Method> method;
    CallMethodResult result;
    {
        std::shared_lock lock(space.mutex());
        if (item.object_id.is_null())
            return failed(status::BadNodeIdInvalid);
        const auto* object = space.find(item.object_id);
        if (object == nullptr)
            return failed(status::BadNodeIdUnknown);
        if (object->node_class != NodeClass::Object && object->node_class != NodeClass::ObjectType)
            return failed(status::BadNodeIdInvalid);
        const auto* method_node = space.find(item.method_id);
        auto found = methods.find(item.method_id);
        if (method_node == nullptr || method_node->node_class != NodeClass::Method ||
            found == methods.end() || !is_component(space, *object, item.method_id)) {
            return failed(status::BadMethodInvalid);
        }
        if (!method_node->executable)
            return failed(status::BadNotExecutable);
        method = found->second;
        const auto& declared = method->inputs;
        if (item.input_arguments.size() < declared.size())
            return failed(status::BadArgumentsMissing);
        if (item.input_arguments.size() > declared.size())
            return failed(status::BadTooManyArguments);
        // Every input gets its own result, so a client sees each one that is wrong.
        bool all_fit = true;
        result.input_argument_results.resize(declared.size());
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
        result.input_argument_results.clear();
    }
    try {
        auto outcome = method->handler(call);
        if (outcome.status.is_good() && outcome.outputs.size() != method->outputs.size()) {
            std::fprintf(stderr, "opcua server: method %s answered %zu outputs for %zu declared\n",
                         item.method_id.to_string().c_str(), outcome.outputs.size(),
                         method->outputs.size());
            return failed(status::BadInternalError);
        }
        result.status_code = outcome.status;
        if (outcome.status.is_good())
            result.output_arguments = std::move(outcome.outputs);
    } catch (const StatusError& error) {
        result.status_code = error.status();
    } catch (const std::exception& error) {
        // A fault in one handler fails that call; the others of the request still run.
        std::fprintf(stderr, "opcua server: method %s failed: %s\n",
                     item.method_id.to_string().c_str(), error.what());
        result.status_code = status::BadInternalError;
    }
    return result;
}

}  // namespace opcua
