// Writes the seed corpus of every fuzz target from the stack's own encoder: valid messages that
// the fuzzer then mutates. Usage: seeds OUTPUT_FOLDER
#include <filesystem>
#include <fstream>
#include <iostream>

#include "opcua/messages.hpp"
#include "opcua/transport.hpp"
#include "session_requests.hpp"

namespace {

using namespace opcua;
namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

ReadRequest sample_read() {
    ReadRequest read;
    read.nodes_to_read.push_back(ReadValueId{NodeId(2, "Plant.CV1"), 13, {}, {}});
    read.nodes_to_read.push_back(ReadValueId{NodeId(0, 2259u), 13, {}, {}});
    read.nodes_to_read.push_back(ReadValueId{NodeId(0, 85u), 3, {}, {}});
    return read;
}

WriteRequest sample_write() {
    WriteRequest write;
    WriteValue value;
    value.node_id = NodeId(0, 2255u);
    value.value.value = std::vector<double>{1, 2};
    write.nodes_to_write.push_back(value);
    value.value.value = int32_t(7);
    write.nodes_to_write.push_back(value);
    return write;
}

BrowseRequest sample_browse() {
    BrowseRequest browse;
    browse.requested_max_references_per_node = 2;
    BrowseDescription description;
    description.node_id = NodeId(0, 84u);
    description.reference_type_id = NodeId(0, 33u);
    browse.nodes_to_browse.push_back(description);
    return browse;
}

CreateMonitoredItemsRequest sample_monitored_items() {
    CreateMonitoredItemsRequest create;
    create.subscription_id = 1;
    MonitoredItemCreateRequest item;
    item.item_to_monitor.node_id = NodeId(0, 2258u);
    item.requested_parameters.filter = to_extension_object(DataChangeFilter{});
    create.items_to_create.push_back(item);
    return create;
}

TranslateBrowsePathsToNodeIdsRequest sample_translate() {
    TranslateBrowsePathsToNodeIdsRequest translate;
    BrowsePath path;
    path.starting_node = NodeId(0, 84u);
    path.relative_path.elements.push_back({NodeId(0, 33u), false, true, {0, "Objects"}});
    translate.browse_paths.push_back(path);
    return translate;
}

// CV1's history (seconds 1 to 40 in the fuzzed server's ticks), a page at a time with bounds.
HistoryReadRequest sample_history_read() {
    HistoryReadRequest history;
    history.history_read_details =
        to_extension_object(ReadRawModifiedDetails{.start_time = DateTime{100'000'000},
                                                   .end_time = DateTime{300'000'000},
                                                   .num_values_per_node = 4,
                                                   .return_bounds = true});
    history.nodes_to_read.push_back({NodeId(2, "Plant.CV1"), {}, {}, {}});
    history.nodes_to_read.push_back({NodeId(2, "Plant.Name"), {}, {}, {}});
    return history;
}

// Plant.Scale with one input that fits, then with too many inputs and one of the wrong type.
CallRequest sample_call() {
    CallRequest call;
    call.methods_to_call.push_back({NodeId(2, "Plant"), NodeId(2, "Plant.Scale"), {Variant(2.0)}});
    call.methods_to_call.push_back(
        {NodeId(2, "Plant"), NodeId(2, "Plant.Scale"), {Variant("x"), Variant(int32_t(1))}});
    return call;
}

template <class T>
std::vector<uint8_t> message_bytes(const T& message) {
    std::vector<uint8_t> bytes;
    Encoder e(bytes);
    encode_message(e, message);
    return bytes;
}

// The fields after the request header, as fuzz_server expects them behind its selector byte.
template <class T>
std::vector<uint8_t> fields_after_header(uint8_t selector, const T& message) {
    auto whole = encode_to_bytes(message);
    auto header_size = encode_to_bytes(message.request_header).size();
    std::vector<uint8_t> bytes{selector};
    bytes.insert(bytes.end(), whole.begin() + std::ptrdiff_t(header_size), whole.end());
    return bytes;
}

template <class... T>
void write_requests(const fs::path& out, TypeList<T...>) {
    int index = 0;
    auto one = [&](const auto& message) {
        write_file(out / "fuzz_messages" / ("message" + std::to_string(index++)),
                   message_bytes(message));
    };
    (one(T{}), ...);
    one(sample_read());
    one(sample_write());
    one(sample_browse());
    one(sample_monitored_items());
    one(sample_translate());
    one(sample_history_read());
    one(sample_call());
}

void write_transport(const fs::path& out) {
    std::vector<uint8_t> stream;
    tcp::HelloMessage hello;
    hello.endpoint_url = "opc.tcp://127.0.0.1:4840";
    tcp::write_transport_message(stream, tcp::MessageKind::Hello, hello);
    write_file(out / "fuzz_transport" / "hello", stream);
    tcp::ChannelLimits limits;
    limits.send_chunk_size = 8192;
    tcp::SecureChannel channel(limits);
    channel.channel_id = 1;
    channel.token_id = 1;
    std::vector<uint8_t> chunks;
    channel.write_message(tcp::MessageKind::Message, 1, message_bytes(sample_read()), chunks,
                          status::Bad);
    std::vector<uint8_t> large(20'000, 7);
    channel.write_message(tcp::MessageKind::Message, 2, large, chunks, status::Bad);
    write_file(out / "fuzz_transport" / "messages", chunks);
    std::vector<uint8_t> error;
    tcp::write_transport_message(error, tcp::MessageKind::Error,
                                 tcp::ErrorMessage{status::BadTimeout, "late"});
    write_file(out / "fuzz_transport" / "error", error);
}

// Request sequences for fuzz_session: a subscription with an item, then Publish, Read and Write;
// browsing; and a subscription modified and deleted.
void write_sessions(const fs::path& out) {
    using fuzzing::append_session_request;
    CreateSubscriptionRequest subscription;
    subscription.requested_publishing_interval = 20;
    PublishRequest publish;
    std::vector<uint8_t> subscribing;
    append_session_request(subscribing, subscription);
    append_session_request(subscribing, sample_monitored_items());
    append_session_request(subscribing, publish);
    append_session_request(subscribing, sample_read());
    append_session_request(subscribing, sample_write());
    append_session_request(subscribing, publish);
    write_file(out / "fuzz_session" / "subscribing", subscribing);

    std::vector<uint8_t> browsing;
    append_session_request(browsing, sample_browse());
    BrowseNextRequest next;
    next.continuation_points = {ByteString{{1, 0, 0, 0}}};
    append_session_request(browsing, next);
    append_session_request(browsing, sample_translate());
    write_file(out / "fuzz_session" / "browsing", browsing);

    std::vector<uint8_t> history;
    append_session_request(history, sample_history_read());
    HistoryReadRequest continued = sample_history_read();
    continued.nodes_to_read[0].continuation_point = ByteString{{1, 0, 0, 0}};
    append_session_request(history, continued);
    continued.release_continuation_points = true;
    append_session_request(history, continued);
    write_file(out / "fuzz_session" / "history", history);

    std::vector<uint8_t> calling;
    append_session_request(calling, sample_call());
    write_file(out / "fuzz_session" / "calling", calling);

    std::vector<uint8_t> changing;
    append_session_request(changing, subscription);
    ModifySubscriptionRequest modify;
    modify.subscription_id = 1;
    modify.requested_publishing_interval = 50;
    append_session_request(changing, modify);
    DeleteSubscriptionsRequest remove;
    remove.subscription_ids = {1, 2};
    append_session_request(changing, remove);
    append_session_request(changing, publish);
    write_file(out / "fuzz_session" / "changing", changing);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: seeds OUTPUT_FOLDER\n";
        return 2;
    }
    fs::path out = argv[1];
    write_requests(out, ServiceMessages{});
    write_transport(out);
    write_sessions(out);
    // fuzz_server picks the service by its first byte, an index into the request type ids in
    // ascending order (FindServers 422 is 0, Browse 527 is 5, Read 631 is 10, ...); the seeds
    // cover the services with the richest handlers.
    auto server = out / "fuzz_server";
    write_file(server / "browse", fields_after_header(5, sample_browse()));
    write_file(server / "read", fields_after_header(10, sample_read()));
    write_file(server / "history", fields_after_header(11, sample_history_read()));
    write_file(server / "write", fields_after_header(12, sample_write()));
    write_file(server / "translate", fields_after_header(7, sample_translate()));
    CreateSubscriptionRequest subscription;
    subscription.requested_publishing_interval = 10;
    write_file(server / "subscription", fields_after_header(18, subscription));
    write_file(server / "monitored", fields_after_header(14, sample_monitored_items()));
    write_file(server / "call", fields_after_header(13, sample_call()));
    return 0;
}
