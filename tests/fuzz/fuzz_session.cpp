// A whole session against a running server over a real socket: Hello, OpenSecureChannel,
// CreateSession and ActivateSession are well formed, then the input supplies the service
// requests (framed as session_requests.hpp says), sent back to back. A last Read must then be
// answered, unless one of the requests ended the connection; a server that answers neither
// within the client's receive timeout is reported as a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../opcua/raw_client.hpp"
#include "opcua/server.hpp"
#include "session_requests.hpp"

namespace {

using namespace opcua;

const NodeId plant(2, "Plant");
const NodeId cv1(2, "Plant.CV1");

Server& running_server() {
    // Never destroyed: the fuzzer may end the process while connections are being served.
    static Server& server = []() -> Server& {
        ServerConfig config;
        config.port = 0;
        config.limits.max_nodes_per_read = 1000;
        config.limits.max_monitored_items_per_subscription = 100;
        config.limits.max_monitored_items = 2000;
        config.limits.max_queued_samples = 20'000;
        auto& created = *new Server(config);
        created.add_namespace("urn:workbench:fuzz");
        created.add_folder(NodeId(id::ObjectsFolder), plant, "Plant");
        created.add_variable(plant, cv1, "CV1", NodeId(id::Double), 0.0, true);
        created.add_variable(plant, NodeId(2, "Plant.Name"), "Name", NodeId(id::String),
                             Variant("x"), true);
        created.add_method(
            plant, NodeId(2, "Plant.Scale"), "Scale",
            {{.name = "x", .data_type = NodeId(id::Double)}},
            {{.name = "y", .data_type = NodeId(id::Double)}}, [](const MethodCall& call) {
                return MethodOutcome{status::Good, {Variant(*call.inputs[0].get_if<double>() * 2)}};
            });
        // A short history, full and wrapped, for HistoryRead to walk in every direction.
        created.set_historizing(cv1, 16);
        for (int i = 1; i <= 40; ++i)
            created.set_values({{cv1, double(i), status::Good, DateTime{i * 10'000'000LL}}});
        created.start();
        return created;
    }();
    return server;
}

void send_raw(testing::RawClient& client, uint32_t type, std::span<const uint8_t> fields) {
    std::vector<uint8_t> body;
    Encoder e(body);
    encode(e, NodeId(0, type));
    RequestHeader header;
    header.authentication_token = client.authentication_token;
    header.request_handle = ++client.request_handle;
    header.timeout_hint = 1000;
    encode(e, header);
    e.write(fields.data(), fields.size());
    std::vector<uint8_t> out;
    client.channel.write_message(tcp::MessageKind::Message, ++client.request_id, body, out,
                                 status::BadRequestTooLarge);
    client.socket.send_all(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    auto& server = running_server();
    const auto& ids = fuzzing::session_request_ids();
    testing::RawClient client(server.port());
    client.connect_session(5'000);
    std::span<const uint8_t> input(data, size);
    try {
        while (input.size() >= 3) {
            auto type = ids[input[0] % ids.size()];
            std::size_t length =
                std::min<std::size_t>(input[1] | (input[2] << 8), input.size() - 3);
            send_raw(client, type, input.subspan(3, length));
            input = input.subspan(3 + length);
        }
        ReadRequest last;
        last.nodes_to_read = {ReadValueId{.node_id = cv1}};
        auto last_id = client.send(last);
        while (client.receive().request_id != last_id) {
        }
        CloseSessionRequest close;
        close.delete_subscriptions = true;
        client.send(close);
    } catch (const StatusError& error) {
        // Closed by the server (an Error message or the socket) is a fair answer; silence is not.
        if (error.status() == status::BadTimeout)
            std::abort();
    }
    return 0;
}
