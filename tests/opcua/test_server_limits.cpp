// The server under hostile and careless clients: server-wide caps on items and queued samples,
// requests too big to decode or to hold, failing handlers, and a client that stops reading.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <set>
#include <stdexcept>
#include <string>

#include "server_fixture.hpp"

namespace opcua {
namespace {

using testing::cv1;
using testing::OpcuaServer;
using testing::RawClient;
using testing::status_of;

uint32_t subscribe(RawClient& client, double interval_ms = 1000) {
    CreateSubscriptionRequest create;
    create.requested_publishing_interval = interval_ms;
    create.requested_lifetime_count = 100'000;
    return client.call<CreateSubscriptionResponse>(create).subscription_id;
}

std::vector<MonitoredItemCreateResult> monitor(RawClient& client, uint32_t subscription,
                                               std::vector<uint32_t> queue_sizes) {
    CreateMonitoredItemsRequest request;
    request.subscription_id = subscription;
    for (auto queue_size : queue_sizes) {
        MonitoredItemCreateRequest item;
        item.item_to_monitor.node_id = cv1;
        item.requested_parameters.sampling_interval = 0;
        item.requested_parameters.queue_size = queue_size;
        request.items_to_create.push_back(item);
    }
    return client.call<CreateMonitoredItemsResponse>(request).results;
}

// Items and queue sizes are counted across sessions; what a closed session held is free again.
TEST_F(OpcuaServer, ItemsAndQueuedSamplesAreBoundedServerWide) {
    config.limits.max_monitored_items = 5;
    config.limits.max_queued_samples = 12;
    start();
    auto first = session();
    auto second = session();
    auto first_subscription = subscribe(*first);
    auto second_subscription = subscribe(*second);

    auto created = monitor(*first, first_subscription, {5, 5, 5});
    ASSERT_EQ(created.size(), 3u);
    EXPECT_EQ(created[0].revised_queue_size, 5u);
    EXPECT_EQ(created[1].revised_queue_size, 5u);
    EXPECT_EQ(created[2].revised_queue_size, 2u);  // revised down to what is left
    EXPECT_EQ(monitor(*second, second_subscription, {1}).at(0).status_code,
              status::BadResourceUnavailable);

    DeleteMonitoredItemsRequest remove;
    remove.subscription_id = first_subscription;
    remove.monitored_item_ids = {created[0].monitored_item_id};
    first->call<DeleteMonitoredItemsResponse>(remove);
    auto again = monitor(*second, second_subscription, {10});
    EXPECT_EQ(again.at(0).status_code, status::Good);
    EXPECT_EQ(again.at(0).revised_queue_size, 5u);

    // A queue grown by a modification takes from the same budget.
    ModifyMonitoredItemsRequest modify;
    modify.subscription_id = first_subscription;
    MonitoredItemModifyRequest grow;
    grow.monitored_item_id = created[2].monitored_item_id;
    grow.requested_parameters.queue_size = 100;
    modify.items_to_modify = {grow};
    EXPECT_EQ(first->call<ModifyMonitoredItemsResponse>(modify).results.at(0).revised_queue_size,
              2u);

    CloseSessionRequest close;
    close.delete_subscriptions = true;
    first->call<CloseSessionResponse>(close);
    auto items = monitor(*second, second_subscription, {1, 1, 1, 1, 1});
    std::vector<StatusCode> statuses;
    for (const auto& item : items)
        statuses.push_back(item.status_code);
    EXPECT_EQ(statuses, (std::vector<StatusCode>{status::Good, status::Good, status::Good,
                                                 status::Good, status::BadTooManyMonitoredItems}));
}

// Requests whose elements are a few bytes on the wire but hundreds once decoded.
WriteRequest write_of_many_values(std::size_t count) {
    WriteRequest request;
    request.nodes_to_write.assign(
        count,
        WriteValue{.node_id = NodeId(0, 1u), .attribute_id = 13, .index_range = {}, .value = {}});
    return request;
}

WriteRequest write_of_one_byte_data_values(std::size_t count) {
    WriteRequest request;
    WriteValue value{.node_id = cv1, .attribute_id = 13, .index_range = {}, .value = {}};
    value.value.value = Variant(std::vector<DataValue>(count));
    request.nodes_to_write = {value};
    return request;
}

TEST_F(OpcuaServer, RequestsTooBigToHoldAreRefusedAndTheConnectionStays) {
    config.limits.max_request_decoded_bytes = 256 * 1024;
    config.limits.max_connection_memory_bytes = 1024 * 1024;
    config.limits.max_operations_per_request = 3;
    start();
    auto client = session();
    auto subscription = subscribe(*client);

    struct Case {
        std::string name;
        std::function<void()> call;
        StatusCode expected;
    };
    std::vector<Case> cases = {
        {"many small write values",
         [&] { client->call<WriteResponse>(write_of_many_values(9'000)); },
         status::BadRequestTooLarge},
        {"an array of one-byte data values",
         [&] { client->call<WriteResponse>(write_of_one_byte_data_values(200'000)); },
         status::BadRequestTooLarge},
        {"a long string",
         [&] {
             WriteRequest request = write_of_many_values(1);
             request.nodes_to_write[0].value.value = Variant(std::string(300'000, 'x'));
             client->call<WriteResponse>(request);
         },
         status::BadRequestTooLarge},
        {"too many subscriptions to delete",
         [&] {
             DeleteSubscriptionsRequest request;
             request.subscription_ids = {1, 2, 3, 4};
             client->call<DeleteSubscriptionsResponse>(request);
         },
         status::BadTooManyOperations},
        {"too many subscriptions to switch",
         [&] {
             SetPublishingModeRequest request;
             request.subscription_ids = {1, 2, 3, 4};
             client->call<SetPublishingModeResponse>(request);
         },
         status::BadTooManyOperations},
        {"too many acknowledgements",
         [&] {
             PublishRequest request;
             request.subscription_acknowledgements.assign(4, {subscription, 1});
             client->call<PublishResponse>(request);
         },
         status::BadTooManyOperations},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_of(c.call), c.expected) << c.name;
        // The connection and the session stay usable.
        ReadRequest read;
        read.nodes_to_read = {ReadValueId{.node_id = cv1}};
        EXPECT_EQ(client->call<ReadResponse>(read).results.at(0).value, Variant(0.0)) << c.name;
    }
}

// When the connection's own budget is what is short, the client learns that instead.
TEST_F(OpcuaServer, RequestsBeyondTheConnectionBudgetGetResourceUnavailable) {
    config.limits.max_request_decoded_bytes = 1024 * 1024;
    config.limits.max_connection_memory_bytes = 128 * 1024;
    start();
    auto client = session();
    EXPECT_EQ(status_of([&] { client->call<WriteResponse>(write_of_many_values(5'000)); }),
              status::BadResourceUnavailable);
    EXPECT_EQ(client->call<WriteResponse>(write_of_many_values(2)).results.size(), 2u);
}

// A handler that throws fails its own request; the connection and the server go on.
TEST_F(OpcuaServer, AThrowingWriteHandlerFailsOnlyItsRequest) {
    start();
    server->set_write_handler([](const NodeId& node, const Variant&) -> StatusCode {
        if (node == cv1)
            throw std::bad_alloc();
        throw std::runtime_error("handler fault");
    });
    auto client = session();
    auto bystander = session();
    auto write = [&](const NodeId& node) {
        WriteRequest request;
        request.nodes_to_write = {
            WriteValue{.node_id = node, .attribute_id = 13, .index_range = {}, .value = {}}};
        request.nodes_to_write[0].value.value = Variant(int32_t(1));
        return status_of([&] { client->call<WriteResponse>(request); });
    };
    EXPECT_EQ(write(cv1), status::BadOutOfMemory);
    EXPECT_EQ(write(testing::counter), status::BadInternalError);
    ReadRequest read;
    read.nodes_to_read = {ReadValueId{.node_id = cv1}};
    EXPECT_NO_THROW(client->call<ReadResponse>(read));
    EXPECT_NO_THROW(bystander->call<ReadResponse>(read));
}

// A connected socket whose receive buffer is as small as the system allows, so that the
// server's sends to it stall as soon as a few responses are not read.
tcp::Socket stalling_socket(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int size = 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect");
    }
    return tcp::Socket(fd);
}

// One client stops reading while it has megabytes of responses coming; another keeps receiving
// its notifications, one per cycle with no sequence number missing, and the stalled client
// gets every response once it reads again. Past its queue bound it is closed.
TEST_F(OpcuaServer, AClientThatStopsReadingDelaysNoOneElse) {
    config.limits.max_send_queue_bytes = 16 * 1024 * 1024;
    config.limits.max_connection_memory_bytes = 48 * 1024 * 1024;
    config.limits.send_timeout_ms = 600'000;  // only the queue bound closes it here
    start();
    const NodeId big(2, "Plant.Big");
    server->add_variable(testing::plant, big, "Big", NodeId(id::String),
                         Variant(std::string(1024 * 1024, 'b')), false);

    RawClient stalled(stalling_socket(server->port()));
    stalled.connect_session();
    CreateSubscriptionRequest create;
    create.requested_publishing_interval = 20;
    create.requested_max_keep_alive_count = 1;  // a Publish answer every cycle
    create.requested_lifetime_count = 100'000;
    stalled.call<CreateSubscriptionResponse>(create);
    ReadRequest read_big;
    read_big.nodes_to_read = {ReadValueId{.node_id = big}};
    constexpr int publishes = 3, reads = 10;  // 10 MB, beyond what the sockets buffer
    std::set<uint32_t> awaited;
    for (int i = 0; i < publishes; ++i)
        awaited.insert(stalled.send(PublishRequest{}));
    for (int i = 0; i < reads; ++i)
        awaited.insert(stalled.send(read_big));

    auto reader = session();
    auto subscription = subscribe(*reader, 100);
    CreateMonitoredItemsRequest items;
    items.subscription_id = subscription;
    MonitoredItemCreateRequest clock_item;
    clock_item.item_to_monitor.node_id = NodeId(id::Server_ServerStatus_CurrentTime);
    clock_item.requested_parameters.sampling_interval = 100;
    items.items_to_create = {clock_item};
    reader->call<CreateMonitoredItemsResponse>(items);
    std::vector<uint32_t> sequence;
    while (sequence.size() < 20) {
        auto response = reader->call<PublishResponse>(PublishRequest{});
        if (!response.notification_message.notification_data.empty())
            sequence.push_back(response.notification_message.sequence_number);
    }
    for (std::size_t i = 1; i < sequence.size(); ++i)
        EXPECT_EQ(sequence[i], sequence[i - 1] + 1);

    // Nothing the stalled client asked for was lost while it did not read.
    stalled.socket.set_receive_timeout(std::chrono::seconds(30));
    while (!awaited.empty()) {
        auto message = stalled.receive();
        ASSERT_EQ(awaited.erase(message.request_id), 1u);
        if (message.body.size() > 1024 * 1024) {
            auto value = RawClient::decode_response<ReadResponse>(message).results.at(0).value;
            EXPECT_EQ(value.get_if<std::string>()->size(), 1024u * 1024u);
        }
    }

    // It stops reading again and asks for more than its queue may hold: it is closed, and the
    // other client goes on.
    int answered = 0;
    try {
        for (int i = 0; i < 40; ++i)
            stalled.send(read_big);
        while (true) {
            auto message = stalled.receive();
            if (message.body.size() > 1024 * 1024)
                ++answered;
        }
    } catch (const StatusError& error) {
        EXPECT_EQ(error.status(), status::BadConnectionClosed) << error.what();
    }
    EXPECT_LT(answered, 40);
    EXPECT_NO_THROW(reader->call<PublishResponse>(PublishRequest{}));
}

}  // namespace
}  // namespace opcua
