// The server through the wire protocol: bad input closes only its own connection, sessions and
// their limits, browsing with continuation points, reads, writes and subscriptions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "opcua/server.hpp"
#include "server_fixture.hpp"

namespace opcua {
namespace {

using namespace std::chrono_literals;
using testing::counter;
using testing::cv1;
using testing::OpcuaServer;
using testing::plant;
using testing::RawClient;
using testing::run_count;
using testing::status_of;

// ---- Bad input ------------------------------------------------------------------------------

std::vector<uint8_t> header(std::string_view type, uint32_t size) {
    // The type's characters are followed by the size as a little-endian UInt32, low byte first:
    // 100 gives 0x64, 0, 0, 0.
    std::vector<uint8_t> bytes(type.begin(), type.end());
    for (int i = 0; i < 4; ++i)
        bytes.push_back(uint8_t(size >> (8 * i)));
    return bytes;
}

TEST_F(OpcuaServer, BadInputClosesOnlyThatConnection) {
    // Four chunks at most, so the twenty thousand reads below cannot fit.
    config.limits.max_chunk_count = 4;
    start();
    // This session stays open through every case and is read after each.
    auto bystander = session();

    struct Case {
        std::string name;
        std::function<void(RawClient&)> send;
        StatusCode expected;
    };
    std::vector<Case> cases = {
        {"unknown message type", [](RawClient& c) { c.send_bytes(header("XYZF", 8)); },
         status::BadTcpMessageTypeInvalid},
        {"message before Hello", [](RawClient& c) { c.send_bytes(header("MSGF", 8)); },
         status::BadTcpMessageTypeInvalid},
        {"small buffers",
         [](RawClient& c) {
             // A receive buffer of 1024 bytes is below what the server accepts, so the Hello
             // itself is refused.
             tcp::HelloMessage hello;
             hello.receive_buffer_size = 1024;
             c.hello(hello);
         },
         status::BadTcpNotEnoughResources},
        {"oversized chunk",
         [](RawClient& c) {
             c.hello();
             // The header alone claims ten million bytes; the server refuses before any body
             // arrives.
             c.send_bytes(header("MSGF", 10'000'000));
         },
         status::BadTcpMessageTooLarge},
        {"message before OpenSecureChannel",
         [](RawClient& c) {
             c.hello();
             // A request after Hello but with no secure channel open.
             c.send(ReadRequest{});
         },
         status::BadTcpSecureChannelUnknown},
        {"malformed request body",
         [](RawClient& c) {
             c.hello();
             c.open_channel();
             std::vector<uint8_t> body = {0x01, 0x00, 0x77, 0x02, 0xFF};  // ReadRequest, cut
             std::vector<uint8_t> out;
             // The body goes through the channel's own writer, so framing and security header are
             // sound and only the body is faulty.
             c.channel.write_message(tcp::MessageKind::Message, 9, body, out, status::Bad);
             c.send_bytes(out);
         },
         status::BadDecodingError},
        {"too many chunks",
         [](RawClient& c) {
             c.hello();
             c.open_channel();
             auto unlimited = c.channel.limits();  // send beyond what the server accepts
             // With both limits at zero the client splits the request into as many chunks as it
             // needs.
             unlimited.max_send_chunk_count = 0;
             unlimited.max_send_message_size = 0;
             c.channel.set_limits(unlimited);
             ReadRequest read;
             // Twenty thousand items need more than the server's four chunks.
             read.nodes_to_read.resize(20'000);
             c.send(read);
         },
         status::BadTcpMessageTooLarge},
        {"truncated chunk",
         [](RawClient& c) {
             c.hello();
             // The header announces 100 bytes but only 20 are sent, then the write side is shut,
             // so the server meets end of stream inside a chunk.
             auto bytes = header("MSGF", 100);
             bytes.resize(20);
             c.send_bytes(bytes);
             ::shutdown(c.socket.fd(), SHUT_WR);
         },
         status::BadConnectionClosed},
    };
    // Each case uses a fresh connection.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server->port());
        // A case refused during the handshake surfaces as a thrown status here; otherwise Good,
        // and the server's Error message is read next.
        auto sent = status_of([&] { c.send(client); });
        if (sent != status::Good) {
            EXPECT_EQ(status_name(sent), status_name(c.expected));  // refused during the handshake
        } else {
            auto error = client.read_error();
            ASSERT_TRUE(error);
            EXPECT_EQ(status_name(error->error), status_name(c.expected)) << error->reason;
        }
        // Whatever the path, the server closes the faulty connection.
        EXPECT_TRUE(client.closed_by_server());
        // Everyone else is served as before.
        ReadRequest read;
        read.nodes_to_read.push_back({.node_id = cv1});
        // CV1 still holds its initial 0.0, so the bystander sees the same answer after every case.
        EXPECT_EQ(bystander->call<ReadResponse>(read).results.at(0).value, Variant(0.0));
    }
}

TEST_F(OpcuaServer, UnknownServicesGetAFaultAndTheConnectionStays) {
    start();
    auto client = session();
    // The body holds only a type NodeId and a request header, which is all the server needs to
    // recognise the service.
    std::vector<uint8_t> body;
    Encoder e(body);
    encode(e, NodeId(0, 488u));  // AddNodesRequest, which we do not offer
    encode(e, RequestHeader{});
    std::vector<uint8_t> out;
    client->channel.write_message(tcp::MessageKind::Message, 77, body, out, status::Bad);
    client->send_bytes(out);
    // The ServiceFault answer makes decode_response throw with its status.
    EXPECT_EQ(status_of([&] { RawClient::decode_response<ReadResponse>(client->receive()); }),
              status::BadServiceUnsupported);
    ReadRequest read;
    read.nodes_to_read.push_back({.node_id = cv1});
    // The same session is still served afterwards.
    EXPECT_EQ(client->call<ReadResponse>(read).results.size(), 1u);
}

// ---- Hostile and careless clients ----------------------------------------------------------

// What the server writes on standard error while it lives, kept in a file of its own.
class StderrCapture {
  public:
    // The saved descriptor is duplicated before stderr is pointed at the temporary file, so the
    // destructor can restore it.
    StderrCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
        dup2(fileno(file_), STDERR_FILENO);
    }
    // Stderr is restored before the file is closed, so nothing writes to a closed descriptor.
    ~StderrCapture() {
        dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }
    // Reads through the descriptor it already has: it works when no other can be opened.
    std::string text() const {
        struct stat info {};
        fstat(fileno(file_), &info);
        std::string text(std::size_t(info.st_size), '\0');
        auto got = pread(fileno(file_), text.data(), text.size(), 0);
        // A failed read gives an empty text rather than a negative size.
        text.resize(got > 0 ? std::size_t(got) : 0);
        return text;
    }
    std::size_t count(const std::string& line) const {
        std::size_t found = 0;
        auto all = text();
        // Searching from at + 1 counts overlapping occurrences too.
        for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1))
            ++found;
        return found;
    }

  private:
    std::FILE* file_;
    int saved_;
};

// Takes every descriptor the process may still open, under a lowered limit, until destroyed.
class DescriptorShortage {
  public:
    // Lowering the soft limit to at most 256 keeps the filling short; dup is repeated until it
    // fails, which leaves no free descriptor.
    explicit DescriptorShortage(int filler) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min<rlim_t>(256, saved_.rlim_cur);
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = dup(filler)) >= 0;)
            fillers_.push_back(fd);
    }
    // The limit goes up first: the server may take the first descriptor freed, and the
    // sanitizers need a pipe for their checks once it does.
    ~DescriptorShortage() {
        setrlimit(RLIMIT_NOFILE, &saved_);
        for (int fd : fillers_)
            ::close(fd);
    }

  private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

// The acceptor must survive a failed accept, report it once, and serve again once descriptors are
// free.
TEST_F(OpcuaServer, AcceptorOutlivesRunningOutOfDescriptors) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' type checks probe memory through a pipe: in a process without a free
    // descriptor they report any virtual call as an invalid object.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    start();
    StderrCapture log;
    const std::string failed = "cannot accept a connection, retrying";
    // This socket exists before the shortage, so the test still has one to connect with.
    tcp::Socket early(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    {
        // Duplicates of the early socket fill the descriptor table.
        DescriptorShortage shortage(early.fd());
        // The connection is made by the kernel; the server cannot take it while it is short.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The connect succeeds because the kernel completes it into the listen backlog.
        ASSERT_EQ(::connect(early.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Polls the log every 10 ms, at most 2000 times, about 20 s.
        for (int waited = 0; log.count(failed) == 0 && waited < 2000; ++waited)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(log.count(failed), 1u) << log.text();
        std::this_thread::sleep_for(300ms);  // a few more attempts, which stay silent
    }
    // The connection made during the shortage is accepted once it ends, and serves a full session.
    RawClient client(std::move(early));
    EXPECT_NO_THROW(client.connect_session());
    EXPECT_NO_THROW(session());
    // One failure line and one recovery line: the server logs the change of state, not each retry.
    EXPECT_EQ(log.count(failed), 1u) << log.text();
    EXPECT_EQ(log.count("accepting connections again"), 1u) << log.text();
}

TEST_F(OpcuaServer, HandshakeHasOneDeadlineHoweverSlowlyItsBytesCome) {
    config.limits.handshake_timeout_ms = 500;
    start();
    tcp::HelloMessage hello;
    // The long URL makes the Hello over a hundred bytes, so at 30 ms a byte it takes seconds
    // against a 500 ms deadline.
    hello.endpoint_url = "opc.tcp://127.0.0.1/" + std::string(100, 'x');
    std::vector<uint8_t> bytes;
    tcp::write_transport_message(bytes, tcp::MessageKind::Hello, hello);
    RawClient client(server->port());
    // One byte every 30 ms: each arrives well within the deadline, the whole Hello does not.
    for (auto byte : bytes) {
        // The 30 ms poll both paces the bytes and stops sending as soon as the server answers or
        // closes.
        pollfd answered{client.socket.fd(), POLLIN, 0};
        if (poll(&answered, 1, 30) != 0)
            break;
        client.send_bytes({byte});
    }
    auto error = client.read_error();
    ASSERT_TRUE(error) << "the server acknowledged a Hello that took " << bytes.size() * 30
                       << " ms";
    EXPECT_EQ(status_name(error->error), status_name(status::BadTimeout));
    EXPECT_TRUE(client.closed_by_server());
}

TEST_F(OpcuaServer, AConnectionWithoutSessionGivesWayWhenSlotsRunOut) {
    config.limits.max_connections = 3;
    // With no grace, an idle connection without a session can be closed as soon as a slot is
    // needed.
    config.limits.sessionless_grace_ms = 0;
    start();
    auto working = session();
    // working, idle_oldest and idle_newer fill the three slots; neither idle one has a session.
    RawClient idle_oldest(server->port());
    idle_oldest.hello();
    idle_oldest.open_channel();
    RawClient idle_newer(server->port());
    idle_newer.hello();

    auto newcomer = session();  // every slot was taken
    EXPECT_TRUE(idle_oldest.closed_by_server());
    // The next session takes idle_newer's slot, the last one without a session.
    auto second = session();
    EXPECT_TRUE(idle_newer.closed_by_server());

    // Every slot holds a session now: a new client is refused and nobody else is disturbed.
    EXPECT_EQ(status_name(status_of([&] { RawClient(server->port()).hello(); })),
              status_name(status::BadTcpNotEnoughResources));
    ReadRequest read;
    read.nodes_to_read.push_back({.node_id = cv1});
    // The three sessions are served after the refusal.
    for (auto* client : {working.get(), newcomer.get(), second.get()})
        EXPECT_NO_THROW(client->call<ReadResponse>(read));
}

TEST_F(OpcuaServer, AFreshConnectionKeepsItsSlotWhileItMayStillCreateASession) {
    config.limits.max_connections = 1;
    // A ten-minute grace keeps a fresh connection from being closed for lack of a session.
    config.limits.sessionless_grace_ms = 600'000;
    start();
    // The only slot is held by a connection still within its grace, so the next Hello is refused.
    RawClient connecting(server->port());
    connecting.hello();
    EXPECT_EQ(status_name(status_of([&] { RawClient(server->port()).hello(); })),
              status_name(status::BadTcpNotEnoughResources));
    // The slot it kept lets it finish the handshake and create a session.
    connecting.open_channel();
    EXPECT_NO_THROW(connecting.call<CreateSessionResponse>(CreateSessionRequest{}));
}

TEST_F(OpcuaServer, ACrowdOfFreshIdleConnectionsGivesWayOldestFirst) {
    // working, first, second and third fill the four slots.
    config.limits.max_connections = 4;
    config.limits.sessionless_grace_ms = 600'000;
    start();
    auto working = session();
    RawClient first(server->port());
    first.hello();
    first.open_channel();
    RawClient second(server->port());
    second.hello();
    RawClient third(server->port());
    third.hello();

    auto newcomer = session();  // every slot was taken, all idle ones within their grace
    // Within their grace too, the oldest fresh connection gives way first.
    EXPECT_TRUE(first.closed_by_server());
    auto next = session();
    EXPECT_TRUE(second.closed_by_server());
    // The last fresh connection is alone now: it keeps its slot and may still finish.
    EXPECT_EQ(status_name(status_of([&] { RawClient(server->port()).hello(); })),
              status_name(status::BadTcpNotEnoughResources));
    // third, spared as the last fresh one, can still finish.
    third.open_channel();
    EXPECT_NO_THROW(third.call<CreateSessionResponse>(CreateSessionRequest{}));
    ReadRequest read;
    read.nodes_to_read.push_back({.node_id = cv1});
    for (auto* client : {working.get(), newcomer.get(), next.get()})
        EXPECT_NO_THROW(client->call<ReadResponse>(read));
}

TEST_F(OpcuaServer, SlotsOfClientsThatJustHungUpAreFreeAtOnce) {
    config.limits.max_connections = 3;
    start();
    // Twenty rounds give the race between closes and newcomers many chances to show.
    for (int round = 0; round < 20; ++round) {
        {
            // Three sessions with an hour's timeout fill every slot; the clients close their
            // sockets at the end of this block.
            std::vector<std::unique_ptr<RawClient>> leaving;
            for (int i = 0; i < 3; ++i) {
                leaving.push_back(std::make_unique<RawClient>(server->port()));
                leaving.back()->connect_session(3'600'000);
            }
        }
        // Their readers may not have run yet; the newcomers must get in all the same.
        std::vector<std::unique_ptr<RawClient>> arriving;
        for (int i = 0; i < 3; ++i) {
            arriving.push_back(std::make_unique<RawClient>(server->port()));
            // Each Hello must succeed even if the server has not yet read the closes.
            ASSERT_NO_THROW(arriving.back()->hello()) << "round " << round << ", client " << i;
        }
    }
}

TEST_F(OpcuaServer, SessionsOfClosedConnectionsAreReclaimedFirst) {
    config.limits.max_sessions = 2;
    start();
    // One of the two sessions stays in use throughout.
    auto staying = session();
    {
        RawClient leaving(server->port());
        // This session's hour-long timeout would keep its place if only expiry freed sessions.
        leaving.connect_session(3'600'000);
    }
    // The server learns of the closed connection on its own time: ask until it has.
    RawClient newcomer(server->port());
    newcomer.hello();
    newcomer.open_channel();
    CreateSessionRequest create;
    create.requested_session_timeout = 3'600'000;
    std::optional<CreateSessionResponse> created;
    // Tries for up to about 10 s; any failure other than BadTooManySessions stops the test.
    for (int attempt = 0; !created && attempt < 1000; ++attempt) {
        try {
            created = newcomer.call<CreateSessionResponse>(create);
        } catch (const StatusError& error) {
            ASSERT_EQ(status_name(error.status()), status_name(status::BadTooManySessions));
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_TRUE(created) << "the closed connection's session kept its slot";
    // The grant is capped: a session outlives its connection by ten minutes at most.
    EXPECT_EQ(created->revised_session_timeout, 600'000);

    // Both remaining sessions have their connection: neither gives way.
    RawClient third(server->port());
    third.hello();
    third.open_channel();
    // Both sessions still have open connections, so a third is refused and neither is taken.
    EXPECT_EQ(status_name(status_of([&] { third.call<CreateSessionResponse>(create); })),
              status_name(status::BadTooManySessions));
    ReadRequest read;
    read.nodes_to_read.push_back({.node_id = cv1});
    EXPECT_NO_THROW(staying->call<ReadResponse>(read));
}

// ---- Sessions -------------------------------------------------------------------------------

TEST_F(OpcuaServer, SessionRulesAndLimits) {
    // One session at most, and timeouts down to 100 ms are granted.
    config.limits.max_sessions = 1;
    config.limits.min_session_timeout_ms = 100;
    start();
    RawClient anonymous(server->port());
    anonymous.hello();
    anonymous.open_channel();
    ReadRequest read;
    read.nodes_to_read.push_back({.node_id = cv1});
    // A request without a session token is refused.
    EXPECT_EQ(status_of([&] { anonymous.call<ReadResponse>(read); }), status::BadSessionIdInvalid);

    CreateSessionRequest create;
    create.requested_session_timeout = 300;
    auto created = anonymous.call<CreateSessionResponse>(create);
    // 300 ms is above the 100 ms minimum, so it is granted as asked.
    EXPECT_EQ(created.revised_session_timeout, 300);
    ASSERT_EQ(created.server_endpoints.size(), 1u);
    EXPECT_EQ(created.server_endpoints[0].user_identity_tokens.at(0).policy_id, "anonymous");
    anonymous.authentication_token = created.authentication_token;
    // The token is known but the session not yet activated.
    EXPECT_EQ(status_of([&] { anonymous.call<ReadResponse>(read); }),
              status::BadSessionNotActivated);
    // The single session place is taken, even for the same connection.
    EXPECT_EQ(status_of([&] { anonymous.call<CreateSessionResponse>(create); }),
              status::BadTooManySessions);

    ActivateSessionRequest with_password;
    with_password.user_identity_token =
        to_extension_object(UserNameIdentityToken{"u", "x", {}, {}});
    // The only policy offered is anonymous, so a user name token is rejected and the session stays
    // unactivated.
    EXPECT_EQ(status_of([&] { anonymous.call<ActivateSessionResponse>(with_password); }),
              status::BadIdentityTokenRejected);
    // An empty Activate request activates it anonymously.
    anonymous.call<ActivateSessionResponse>(ActivateSessionRequest{});
    EXPECT_NO_THROW(anonymous.call<ReadResponse>(read));

    // A session that stops talking expires and frees its place.
    std::this_thread::sleep_for(600ms);
    // 600 ms of silence is twice the 300 ms timeout, so the session has expired and its place is
    // free for the create below.
    EXPECT_EQ(status_of([&] { anonymous.call<ReadResponse>(read); }), status::BadSessionIdInvalid);
    EXPECT_NO_THROW(anonymous.call<CreateSessionResponse>(create));
}

TEST_F(OpcuaServer, GetEndpointsAdvertisesTheNoneEndpoint) {
    start();
    RawClient client(server->port());
    client.hello();
    client.open_channel();
    auto endpoints = client.call<GetEndpointsResponse>(GetEndpointsRequest{});
    ASSERT_EQ(endpoints.endpoints.size(), 1u);
    const auto& endpoint = endpoints.endpoints[0];
    // The advertised URL is the one the server reports for its bound port.
    EXPECT_EQ(endpoint.endpoint_url, server->endpoint_url());
    EXPECT_EQ(endpoint.security_mode, MessageSecurityMode::None);
    EXPECT_EQ(endpoint.security_policy_uri, tcp::security_policy_none);
    auto servers = client.call<FindServersResponse>(FindServersRequest{});
    // FindServers returns the configured application URI.
    EXPECT_EQ(servers.servers.at(0).application_uri, config.application_uri);
}

// ---- View and attribute services ------------------------------------------------------------

TEST_F(OpcuaServer, BrowseContinuesOverContinuationPoints) {
    // One continuation point per session, so a second paged browse cannot get its own.
    config.limits.max_continuation_points_per_session = 1;
    start();
    auto client = session();
    BrowseRequest browse;
    // At most three references per answer; the rest wait behind a continuation point.
    browse.requested_max_references_per_node = 3;
    browse.nodes_to_browse.push_back(
        {.node_id = plant, .reference_type_id = NodeId(id::HierarchicalReferences)});
    auto first = client->call<BrowseResponse>(browse).results.at(0);
    ASSERT_EQ(first.references.size(), 3u);
    EXPECT_EQ(first.references[0].browse_name.name, "CV1");
    ASSERT_FALSE(first.continuation_point.empty());

    // The session's only continuation point is taken.
    EXPECT_EQ(client->call<BrowseResponse>(browse).results.at(0).status_code,
              status::BadNoContinuationPoints);

    std::vector<std::string> names;
    BrowseNextRequest next;
    next.continuation_points = {first.continuation_point};
    // Follows continuation points until the server returns an empty one, which ends the browse.
    while (!next.continuation_points[0].empty()) {
        auto result = client->call<BrowseNextResponse>(next).results.at(0);
        for (const auto& reference : result.references)
            names.push_back(reference.browse_name.name);
        next.continuation_points[0] = result.continuation_point;
    }
    // After the first three references, the next answers carry five more.
    EXPECT_EQ(names, (std::vector<std::string>{"V0", "V1", "V2", "V3", "V4"}));
    // The first continuation point was consumed by BrowseNext and is now invalid.
    next.continuation_points[0] = first.continuation_point;
    EXPECT_EQ(client->call<BrowseNextResponse>(next).results.at(0).status_code,
              status::BadContinuationPointInvalid);
}

TEST_F(OpcuaServer, AttributesOfStandardAndOwnNodes) {
    start();
    auto client = session();
    struct Case {
        NodeId node;
        AttributeId attribute;
        Variant expected;
        StatusCode status = status::Good;
    };
    // The namespace array lists the fixture's namespace at index 2; AccessLevel 3 sets both the
    // read and write bits, 1 only read.
    std::vector<Case> cases = {
        {NodeId(id::RootFolder), AttributeId::BrowseName, QualifiedName{0, "Root"}},
        {NodeId(id::ObjectsFolder), AttributeId::NodeClass, int32_t(NodeClass::Object)},
        {NodeId(id::HasComponent), AttributeId::InverseName, LocalizedText{"", "ComponentOf"}},
        {NodeId(id::References), AttributeId::Symmetric, true},
        {NodeId(id::BaseDataType), AttributeId::IsAbstract, true},
        {NodeId(id::Double), AttributeId::IsAbstract, false},
        {NodeId(id::Server_ServerStatus_State), AttributeId::Value, int32_t(0)},
        {NodeId(id::Server_NamespaceArray), AttributeId::Value,
         std::vector<std::string>{"http://opcfoundation.org/UA/", "urn:workbench:opcua:server",
                                  "urn:workbench:test"}},
        {NodeId(id::OperationLimits_MaxNodesPerRead), AttributeId::Value, uint32_t(50000)},
        {cv1, AttributeId::DataType, NodeId(id::Double)},
        {cv1, AttributeId::AccessLevel, uint8_t(3)},
        {run_count, AttributeId::AccessLevel, uint8_t(1)},
        {cv1, AttributeId::DisplayName, LocalizedText{"", "CV1"}},
        {plant, AttributeId::Value, {}, status::BadAttributeIdInvalid},
        {NodeId(2, "missing"), AttributeId::Value, {}, status::BadNodeIdUnknown},
        {cv1, AttributeId(99), {}, status::BadAttributeIdInvalid},
    };
    ReadRequest read;
    for (const auto& c : cases) {
        // The attribute goes as a plain number, so 99 reaches the server and is refused there.
        read.nodes_to_read.push_back({c.node, static_cast<uint32_t>(c.attribute), {}, {}});
    }
    // All cases travel in one request and come back in the same order.
    auto results = client->call<ReadResponse>(read).results;
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].node.to_string());
        // Comparing status names gives readable failures.
        EXPECT_EQ(status_name(results[i].status), status_name(cases[i].status));
        EXPECT_EQ(results[i].value, cases[i].expected);
    }

    ReadRequest status_read;
    status_read.nodes_to_read.push_back({.node_id = NodeId(id::Server_ServerStatus)});
    // The ServerStatus value is an ExtensionObject carrying a ServerStatusDataType.
    auto server_status = from_extension_object<ServerStatusDataType>(
        *client->call<ReadResponse>(status_read).results.at(0).value.get_if<ExtensionObject>());
    ASSERT_TRUE(server_status);
    EXPECT_EQ(server_status->state, ServerState::Running);
    EXPECT_GE(server_status->current_time, server_status->start_time);

    TranslateBrowsePathsToNodeIdsRequest translate;
    BrowsePath path{NodeId(id::RootFolder), {}};
    // Root, Objects in namespace 0, then Plant and CV1 in namespace 2, each along hierarchical
    // references.
    for (auto [ns, name] : {std::pair{0, "Objects"}, {2, "Plant"}, {2, "CV1"}}) {
        path.relative_path.elements.push_back(
            {NodeId(id::HierarchicalReferences), false, true, QualifiedName{uint16_t(ns), name}});
    }
    translate.browse_paths.push_back(path);
    // The first path is already copied into the request, so only the second ends in Nothing.
    path.relative_path.elements.back().target_name.name = "Nothing";
    translate.browse_paths.push_back(path);
    auto translated = client->call<TranslateBrowsePathsToNodeIdsResponse>(translate).results;
    EXPECT_EQ(translated.at(0).targets.at(0).target_id.node_id, cv1);
    EXPECT_EQ(translated.at(1).status_code, status::BadNoMatch);
}

TEST_F(OpcuaServer, WritesConvertExactlyOrAreRefused) {
    start();
    auto client = session();
    struct Case {
        NodeId node;
        Variant value;
        StatusCode expected;
    };
    // 2^53 + 1 has no exact Double, so it is refused like a string or array; 3.0 fits counter
    // exactly but 2.5 does not.
    std::vector<Case> cases = {
        {cv1, int32_t(7), status::Good},
        {cv1, "7", status::BadTypeMismatch},
        {cv1, std::vector<double>{1, 2}, status::BadTypeMismatch},
        {cv1, (uint64_t(1) << 53) + 1, status::BadTypeMismatch},
        {counter, 3.0, status::Good},
        {counter, 2.5, status::BadTypeMismatch},
        {run_count, int32_t(1), status::BadNotWritable},
        {NodeId(2, "missing"), 1.0, status::BadNodeIdUnknown},
    };
    WriteRequest write;
    for (const auto& c : cases) {
        WriteValue item;
        item.node_id = c.node;
        item.value.value = c.value;
        write.nodes_to_write.push_back(item);
    }
    // Each item gets its own status; one refusal does not stop the others.
    auto results = client->call<WriteResponse>(write).results;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(status_name(results.at(i)), status_name(cases[i].expected)) << i;
    }
    // The handler saw the converted values, and they were stored.
    ASSERT_EQ(writes.size(), 2u);
    // The handler and the store see the converted value, Int32 7 as Double 7.0.
    EXPECT_EQ(writes[0].second, Variant(7.0));
    EXPECT_EQ(writes[1].second, Variant(int32_t(3)));
    ReadRequest read;
    read.nodes_to_read.push_back({.node_id = counter});
    EXPECT_EQ(client->call<ReadResponse>(read).results.at(0).value, Variant(int32_t(3)));

    // A handler's refusal is returned to the client as the write's status.
    server->set_write_handler([](const NodeId&, const Variant&) { return status::BadOutOfRange; });
    // Only the first item, the Int32 7 for CV1, is written again.
    write.nodes_to_write.resize(1);
    EXPECT_EQ(client->call<WriteResponse>(write).results.at(0), status::BadOutOfRange);
}

TEST_F(OpcuaServer, WritesOfQualityOrTimeStampsAreRefused) {
    start();
    auto client = session();
    const auto year_1999 = DateTime::from_unix_nanoseconds(915'148'800'000'000'000);
    struct Case {
        std::string name;
        std::function<void(DataValue&)> set;
    };
    // Each case sets one part of the DataValue besides its value.
    std::vector<Case> cases = {
        {"status", [](DataValue& v) { v.status = status::BadOutOfRange; }},
        {"source time stamp", [&](DataValue& v) { v.source_timestamp = year_1999; }},
        {"server time stamp", [&](DataValue& v) { v.server_timestamp = year_1999; }},
        {"source picoseconds", [](DataValue& v) { v.source_picoseconds = 5; }},
    };
    WriteValue item;
    item.node_id = cv1;
    item.value.value = 9.0;
    // A separate request per case, each built from the same plain item.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteRequest write;
        write.nodes_to_write.push_back(item);
        c.set(write.nodes_to_write[0].value);
        EXPECT_EQ(status_name(client->call<WriteResponse>(write).results.at(0)),
                  status_name(status::BadWriteNotSupported));
    }
    // No refused write reached the handler, and CV1 kept its 0.0.
    EXPECT_TRUE(writes.empty());
    ReadRequest read;
    read.nodes_to_read.push_back({.node_id = cv1});
    EXPECT_EQ(client->call<ReadResponse>(read).results.at(0).value, Variant(0.0));

    // A plain value is written, with the server's quality and time.
    auto before = DateTime::now();
    WriteRequest plain;
    plain.nodes_to_write.push_back(item);
    EXPECT_EQ(client->call<WriteResponse>(plain).results.at(0), status::Good);
    auto stored = client->call<ReadResponse>(read).results.at(0);
    EXPECT_EQ(stored.value, Variant(9.0));
    EXPECT_EQ(stored.status, status::Good);
    // The server stamps the write with its own time, not earlier than before.
    EXPECT_GE(stored.source_timestamp, before);
}

// A Double wrapped in Variant arrays until `levels` Variants enclose it, itself included.
Variant nested_variant(int levels) {
    // nested_variant(1) is the bare 1.5; nested_variant(3) is [[1.5]].
    Variant value = 1.5;
    for (int level = 1; level < levels; ++level)
        value = std::vector<Variant>{value};
    return value;
}

TEST_F(OpcuaServer, WriteAcceptsAHundredVariantLevelsAndNoMore) {
    start();
    const NodeId any(2, "Plant.Any");
    // A BaseDataType variable takes a Variant of any type, nested arrays included.
    server->add_variable(plant, any, "Any", NodeId(id::BaseDataType), std::vector<Variant>{}, true);
    auto client = session();
    WriteValue item;
    item.node_id = any;
    item.value.value = nested_variant(100);
    WriteRequest write;
    write.nodes_to_write.push_back(item);
    EXPECT_EQ(status_name(client->call<WriteResponse>(write).results.at(0)),
              status_name(status::Good));
    ReadRequest read;
    read.nodes_to_read.push_back({.node_id = any});
    EXPECT_EQ(client->call<ReadResponse>(read).results.at(0).value, nested_variant(100));

    write.nodes_to_write[0].value.value = nested_variant(101);
    // Sent and received apart so the refusal is caught at receive, which throws with the server's
    // status.
    client->send(write);
    EXPECT_EQ(status_name(status_of([&] { client->receive(); })),
              status_name(status::BadEncodingLimitsExceeded));
}

TEST_F(OpcuaServer, ReadsNeverSeeHalfABatch) {
    start();
    std::atomic<bool> done{false};
    // Each batch sets run_count to k and CV1 to 2k together; a read that saw only half a batch
    // would break that ratio.
    std::thread writer([&] {
        for (int32_t k = 1; !done; ++k) {
            server->set_values({{run_count, k, status::Good, DateTime::now()},
                                {cv1, 2.0 * k, status::Good, DateTime::now()}});
        }
    });
    auto client = session();
    ReadRequest read;
    read.nodes_to_read.push_back({.node_id = run_count});
    read.nodes_to_read.push_back({.node_id = cv1});
    for (int i = 0; i < 300; ++i) {
        auto results = client->call<ReadResponse>(read).results;
        auto k = *results.at(0).value.get_if<int32_t>();
        ASSERT_EQ(*results.at(1).value.get_if<double>(), 2.0 * k) << "read " << i;
    }
    done = true;
    writer.join();
    // Plant is a folder without a value, so the whole batch is refused.
    EXPECT_THROW(server->set_values({{plant, 1.0, status::Good, DateTime{}}}),
                 std::invalid_argument);
}

TEST_F(OpcuaServer, LargeResponsesAreChunkedOrRefusedByTheClientLimit) {
    start();
    RawClient client(server->port());
    tcp::HelloMessage hello;
    // An 8 kB receive buffer forces the server to chunk; the message limit is 100 000 bytes.
    hello.receive_buffer_size = 8192;
    hello.max_message_size = 100'000;
    client.hello(hello);
    client.open_channel();
    CreateSessionRequest create;
    client.authentication_token = client.call<CreateSessionResponse>(create).authentication_token;
    client.call<ActivateSessionResponse>(ActivateSessionRequest{});
    ReadRequest read;
    read.nodes_to_read.assign(3000, ReadValueId{.node_id = cv1});
    auto results = client.call<ReadResponse>(read).results;  // ~80 kB in 8 kB chunks
    EXPECT_EQ(results.size(), 3000u);
    read.nodes_to_read.assign(20000, ReadValueId{.node_id = cv1});
    // Twenty thousand results, about 530 kB at the rate of the 3000 above, exceed the 100 000 byte
    // limit.
    EXPECT_EQ(status_of([&] { client.call<ReadResponse>(read); }), status::BadResponseTooLarge);
    read.nodes_to_read.resize(1);
    // The refusal leaves the channel usable.
    EXPECT_NO_THROW(client.call<ReadResponse>(read));
}

// ---- Subscriptions --------------------------------------------------------------------------

TEST_F(OpcuaServer, SubscriptionsPublishChangesAndKeepAlives) {
    start();
    auto client = session();
    // Publish before any subscription exists is refused.
    EXPECT_EQ(status_of([&] { client->call<PublishResponse>(PublishRequest{}); }),
              status::BadNoSubscription);

    CreateSubscriptionRequest create;
    create.requested_publishing_interval = 20;
    // With a 20 ms interval and a keep-alive count of 3, an idle subscription answers after about
    // 60 ms.
    create.requested_max_keep_alive_count = 3;
    auto subscription = client->call<CreateSubscriptionResponse>(create);
    EXPECT_EQ(subscription.revised_publishing_interval, 20);

    CreateMonitoredItemsRequest items;
    items.subscription_id = subscription.subscription_id;
    MonitoredItemCreateRequest item;
    item.item_to_monitor.node_id = cv1;
    item.requested_parameters.client_handle = 42;
    // Sampling interval 0 samples on change.
    item.requested_parameters.sampling_interval = 0;
    items.items_to_create.push_back(item);
    item.item_to_monitor.node_id = NodeId(2, "missing");
    items.items_to_create.push_back(item);
    // One result per item, in request order; the unknown node fails alone.
    auto created = client->call<CreateMonitoredItemsResponse>(items).results;
    EXPECT_EQ(created.at(0).status_code, status::Good);
    EXPECT_EQ(created.at(1).status_code, status::BadNodeIdUnknown);

    // Skips keep-alives for up to twenty Publish answers and returns the newest value of the first
    // change.
    auto next_change = [&] {
        for (int attempt = 0; attempt < 20; ++attempt) {
            auto response = client->call<PublishResponse>(PublishRequest{});
            auto& data = response.notification_message.notification_data;
            if (data.empty())
                continue;  // keep-alive
            auto change = from_extension_object<DataChangeNotification>(data.at(0));
            EXPECT_TRUE(change);
            EXPECT_EQ(change->monitored_items.at(0).client_handle, 42u);
            return change->monitored_items.back().value.value;
        }
        return Variant();
    };
    EXPECT_EQ(next_change(), Variant(0.0));  // the initial value
    server->set_values({{cv1, 1.5, status::Good, DateTime::now()}});
    EXPECT_EQ(next_change(), Variant(1.5));

    // Nothing changes: a keep-alive arrives after three cycles.
    auto keep_alive = client->call<PublishResponse>(PublishRequest{});
    EXPECT_TRUE(keep_alive.notification_message.notification_data.empty());
    EXPECT_EQ(keep_alive.subscription_id, subscription.subscription_id);

    RepublishRequest republish;
    republish.subscription_id = subscription.subscription_id;
    // 999 was never sent, so nothing can be republished.
    republish.retransmit_sequence_number = 999;
    EXPECT_EQ(status_of([&] { client->call<RepublishResponse>(republish); }),
              status::BadMessageNotAvailable);

    TransferSubscriptionsRequest transfer;
    transfer.subscription_ids = {subscription.subscription_id};
    EXPECT_EQ(client->call<TransferSubscriptionsResponse>(transfer).results.at(0).status_code,
              status::BadSubscriptionIdInvalid);

    DeleteSubscriptionsRequest remove;
    // Each id gets its own result; 12345 names no subscription.
    remove.subscription_ids = {subscription.subscription_id, 12345};
    auto removed = client->call<DeleteSubscriptionsResponse>(remove).results;
    EXPECT_EQ(removed, (std::vector<StatusCode>{status::Good, status::BadSubscriptionIdInvalid}));
}

// A subscription publishing every 20 ms that lives as long as the test, whether or not it
// gets Publish requests.
uint32_t fast_subscription(RawClient& client, uint32_t max_notifications_per_publish = 0) {
    CreateSubscriptionRequest create;
    create.requested_publishing_interval = 20;
    // 100 000 cycles of 20 ms is 2000 s without a Publish before the subscription would end.
    create.requested_lifetime_count = 100'000;
    create.max_notifications_per_publish = max_notifications_per_publish;
    return client.call<CreateSubscriptionResponse>(create).subscription_id;
}

// An item on `node` that samples on change with room for 100 values; its initial value is
// collected here, so the next notifications are the values stored after this call.
void watch_on_change(RawClient& client, uint32_t subscription, const NodeId& node) {
    // One item per call; the Publish after it takes the initial value.
    CreateMonitoredItemsRequest items;
    items.subscription_id = subscription;
    MonitoredItemCreateRequest item;
    item.item_to_monitor.node_id = node;
    item.requested_parameters.sampling_interval = 0;
    item.requested_parameters.queue_size = 100;
    items.items_to_create.push_back(item);
    client.call<CreateMonitoredItemsResponse>(items);
    client.call<PublishResponse>(PublishRequest{});
}

// Items that sample on change queue every value stored, judged by their trigger and bounded by
// their queue. No Publish request is outstanding while the values are stored, so every value
// waits in the queues; only then are they collected.
TEST_F(OpcuaServer, ItemsSamplingOnChangeQueueEveryStoredValue) {
    start();
    auto client = session();
    auto subscription = fast_subscription(*client);

    struct Case {
        std::string name;
        NodeId node;
        uint32_t queue_size;
        bool discard_oldest;
        DataChangeTrigger trigger;
        double sampling_interval = 0;
    };
    const NodeId v(2, "Plant.V0"), oldest(2, "Plant.V1"), newest(2, "Plant.V2"),
        single(2, "Plant.V3"), stamped(2, "Plant.V4"),
        current_time(id::Server_ServerStatus_CurrentTime);
    // Each case watches its own node; the last reads a computed value that cannot report changes.
    const std::vector<Case> cases = {
        {"every value", v, 100, true, DataChangeTrigger::StatusValue},
        {"full queue drops the oldest", oldest, 5, true, DataChangeTrigger::StatusValue},
        {"full queue replaces the newest", newest, 5, false, DataChangeTrigger::StatusValue},
        {"queue of one keeps the latest", single, 1, true, DataChangeTrigger::StatusValue},
        {"new time stamp alone is a change", stamped, 100, true,
         DataChangeTrigger::StatusValueTimestamp},
        {"new time stamp alone is no change", cv1, 100, true, DataChangeTrigger::StatusValue},
        {"computed value falls back to the timer", current_time, 1, true,
         DataChangeTrigger::StatusValue},
    };
    CreateMonitoredItemsRequest items;
    items.subscription_id = subscription;
    // The client handle is the case index, so received[handle] collects that case's values.
    for (uint32_t i = 0; i < cases.size(); ++i) {
        MonitoredItemCreateRequest item;
        item.item_to_monitor.node_id = cases[i].node;
        item.requested_parameters.client_handle = i;
        item.requested_parameters.sampling_interval = cases[i].sampling_interval;
        item.requested_parameters.queue_size = cases[i].queue_size;
        item.requested_parameters.discard_oldest = cases[i].discard_oldest;
        item.requested_parameters.filter =
            to_extension_object(DataChangeFilter{.trigger = cases[i].trigger});
        items.items_to_create.push_back(item);
    }
    auto created = client->call<CreateMonitoredItemsResponse>(items).results;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(created.at(i).status_code, status::Good);
        // Items sampling on change keep 0, the computed one falls back to the 20 ms publishing
        // interval.
        EXPECT_EQ(created[i].revised_sampling_interval, i + 1 == cases.size() ? 20 : 0);
        EXPECT_EQ(created[i].revised_queue_size, cases[i].queue_size);
    }

    // Values per client handle, from Publish responses until `done` holds.
    std::vector<std::vector<DataValue>> received(cases.size());
    // Publishes up to 200 times until done holds, sorting values by client handle.
    auto collect = [&](auto done) {
        for (int attempt = 0; attempt < 200 && !done(); ++attempt) {
            auto response = client->call<PublishResponse>(PublishRequest{});
            for (const auto& data : response.notification_message.notification_data) {
                auto change = from_extension_object<DataChangeNotification>(data);
                ASSERT_TRUE(change);
                for (auto& item : change->monitored_items)
                    received.at(item.client_handle).push_back(item.value);
            }
        }
        ASSERT_TRUE(done());
    };
    // The first sample of each item: its value when it was created.
    collect([&] {
        // The timer-sampled last item is left out of the wait.
        return std::all_of(received.begin(), received.end() - 1,
                           [](const auto& values) { return !values.empty(); });
    });
    // The initial values are dropped so only the stored steps are compared.
    for (auto& values : received)
        values.clear();

    const int steps = 12;
    const DateTime first_stamp = DateTime::now();
    // Step 3 is stamped first_stamp plus 30 000 ticks, so every step has a distinct, later stamp.
    auto stamp_of = [&](int step) { return DateTime{first_stamp.ticks + step * 10'000}; };
    for (int step = 1; step <= steps; ++step) {
        std::vector<ValueUpdate> batch;
        for (const auto& node : {v, oldest, newest, single})
            batch.push_back({node, double(step), status::Good, stamp_of(step)});
        // Unchanged values under a new time stamp.
        batch.push_back({stamped, 4.0, status::Good, stamp_of(step)});
        // CV1 keeps 0.0 under each new stamp, which a StatusValue trigger ignores.
        batch.push_back({cv1, 0.0, status::Good, stamp_of(step)});
        server->set_values(batch);
    }
    // A client's write is a stored value too.
    WriteValue written;
    written.node_id = v;
    written.attribute_id = static_cast<uint32_t>(AttributeId::Value);
    written.value.value = 99.0;
    WriteRequest write;
    write.nodes_to_write.push_back(written);
    EXPECT_EQ(client->call<WriteResponse>(write).results.at(0), status::Good);
    // Twelve steps plus the written 99 arrive on the first item.
    collect([&] { return received[0].size() == steps + 1; });

    auto values_of = [](const std::vector<DataValue>& values) {
        std::vector<std::pair<double, bool>> seen;  // value, Overflow bit
        for (const auto& value : values)
            seen.emplace_back(*value.value.get_if<double>(), value.status.has_overflow());
        return seen;
    };
    using Seen = std::vector<std::pair<double, bool>>;
    Seen every;
    for (int step = 1; step <= steps; ++step)
        every.emplace_back(step, false);
    every.emplace_back(99, false);
    EXPECT_EQ(values_of(received[0]), every);
    for (int step = 1; step <= steps; ++step)
        EXPECT_EQ(received[0][step - 1].source_timestamp, stamp_of(step)) << step;
    // A queue of five that drops the oldest keeps steps 8 to 12; the first kept value carries the
    // Overflow bit since earlier ones were lost.
    EXPECT_EQ(values_of(received[1]),
              (Seen{{8, true}, {9, false}, {10, false}, {11, false}, {12, false}}));
    // A queue of five that replaces the newest keeps 1 to 4, and its last slot, overwritten up to
    // 12, carries the bit.
    EXPECT_EQ(values_of(received[2]),
              (Seen{{1, false}, {2, false}, {3, false}, {4, false}, {12, true}}));
    // A queue of one keeps only step 12, without the bit.
    EXPECT_EQ(values_of(received[3]), (Seen{{12, false}}));
    // Every new stamp of the unchanged 4.0 counts under StatusValueTimestamp: twelve
    // notifications.
    EXPECT_EQ(values_of(received[4]), Seen(steps, {4, false}));
    EXPECT_TRUE(received[5].empty());
    // Overflow shows in the status name as a suffix.
    EXPECT_EQ(status_name(received[1][0].status), "Good#Overflow");

    // Back on a timer, an item that sampled on change samples again.
    ModifyMonitoredItemsRequest modify;
    modify.subscription_id = subscription;
    MonitoredItemModifyRequest to_timer;
    // The single-value item moves to a 50 ms timer.
    to_timer.monitored_item_id = created[3].monitored_item_id;
    to_timer.requested_parameters.client_handle = 3;
    to_timer.requested_parameters.sampling_interval = 50;
    modify.items_to_modify.push_back(to_timer);
    EXPECT_EQ(
        client->call<ModifyMonitoredItemsResponse>(modify).results.at(0).revised_sampling_interval,
        50);
    received[3].clear();
    server->set_values({{single, 77.0, status::Good, DateTime::now()}});
    collect([&] { return !received[3].empty(); });
    EXPECT_EQ(values_of(received[3]), (Seen{{77, false}}));
}

// Notifications beyond a Publish answer's limit go with the next Publish request at once: the
// next publishing cycle here is an hour away.
TEST_F(OpcuaServer, NotificationsBeyondTheLimitGoWithTheNextPublish) {
    start();
    auto client = session();
    // Two notifications per Publish answer at most.
    auto subscription = fast_subscription(*client, 2);
    watch_on_change(*client, subscription, cv1);
    // Six values queue while no Publish is outstanding.
    for (int step = 1; step <= 6; ++step)
        server->set_values({{cv1, double(step), status::Good, DateTime::now()}});
    ModifySubscriptionRequest slow;
    slow.subscription_id = subscription;
    // An hour-long interval: only the more-notifications path can answer the next Publish
    // requests.
    slow.requested_publishing_interval = 3'600'000;
    slow.requested_lifetime_count = 100'000;
    slow.max_notifications_per_publish = 2;
    client->call<ModifySubscriptionResponse>(slow);

    std::vector<double> values;
    std::vector<bool> more;
    for (int answer = 0; answer < 3; ++answer) {
        PublishRequest publish;
        // A 30 s timeout hint keeps the request from timing out while it waits.
        publish.request_header.timeout_hint = 30'000;
        auto response = client->call<PublishResponse>(publish);
        more.push_back(response.more_notifications);
        auto change = from_extension_object<DataChangeNotification>(
            response.notification_message.notification_data.at(0));
        for (const auto& value : change->monitored_items)
            values.push_back(*value.value.value.get_if<double>());
    }
    EXPECT_EQ(values, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    // Six values at two per answer: the first two answers say more follow, the last does not.
    EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
}

// A client that never acknowledges holds what the server keeps for Republish: within the byte
// budget every message stays, past it the subscription's own oldest go and the newest stays.
TEST_F(OpcuaServer, UnacknowledgedMessagesAreKeptWithinTheirBudget) {
    // 2048 bytes of unacknowledged messages may be kept per the budget.
    config.limits.max_retransmission_bytes = 2048;
    start();
    auto client = session();
    auto subscription = fast_subscription(*client);
    watch_on_change(*client, subscription, cv1);  // sequence number 1, the initial value
    auto publish = [&] {
        PublishRequest request;
        request.request_header.timeout_hint = 30'000;
        return client->call<PublishResponse>(request);
    };
    std::vector<uint32_t> available;
    // Each step makes one message; none is acknowledged, so after three steps numbers 1 to 4 are
    // kept.
    for (int step = 1; step <= 3; ++step) {
        server->set_values({{cv1, double(step), status::Good, DateTime::now()}});
        available = publish().available_sequence_numbers;
    }
    EXPECT_EQ(available, (std::vector<uint32_t>{1, 2, 3, 4}));

    for (int step = 1; step <= 100; ++step)  // about 3 kB in one message
        server->set_values({{cv1, double(step), status::Good, DateTime::now()}});
    // The new message alone exceeds the budget: all older ones go, but the newest stays.
    EXPECT_EQ(publish().available_sequence_numbers, (std::vector<uint32_t>{5}));
    RepublishRequest republish;
    republish.subscription_id = subscription;
    // Message 4 was dropped for the budget.
    republish.retransmit_sequence_number = 4;
    EXPECT_EQ(status_name(status_of([&] { client->call<RepublishResponse>(republish); })),
              status_name(status::BadMessageNotAvailable));
    republish.retransmit_sequence_number = 5;
    auto kept = client->call<RepublishResponse>(republish).notification_message;
    auto change = from_extension_object<DataChangeNotification>(kept.notification_data.at(0));
    // The kept message holds all 100 values.
    EXPECT_EQ(change->monitored_items.size(), 100u);
}

// A server that stops in order hands the values it still holds to the Publish requests it has,
// so a client that comes back to a restarted server has missed nothing stored before the stop.
TEST_F(OpcuaServer, AnOrderlyStopPublishesEveryValueStillHeld) {
    start();
    auto client = session();
    auto subscription = fast_subscription(*client);
    watch_on_change(*client, subscription, cv1);
    ModifySubscriptionRequest slow;
    slow.subscription_id = subscription;
    // An hour-long interval keeps the timer from publishing the five values.
    slow.requested_publishing_interval = 3'600'000;
    slow.requested_lifetime_count = 100'000;
    client->call<ModifySubscriptionResponse>(slow);
    for (int step = 1; step <= 5; ++step)
        server->set_values({{cv1, double(step), status::Good, DateTime::now()}});
    PublishRequest publish;
    // An hour's timeout keeps the request waiting until the stop.
    publish.request_header.timeout_hint = 3'600'000;
    auto id = client->send(publish);
    // The request is queued once a round trip behind it has come back.
    ReadRequest read;
    read.nodes_to_read.push_back({.node_id = cv1});
    client->call<ReadResponse>(read);

    // Stopping hands the held values to the waiting Publish request before closing.
    server->stop();
    auto message = client->receive();
    ASSERT_EQ(message.request_id, id);
    auto change = from_extension_object<DataChangeNotification>(
        RawClient::decode_response<PublishResponse>(message)
            .notification_message.notification_data.at(0));
    std::vector<double> values;
    for (const auto& value : change->monitored_items)
        values.push_back(*value.value.value.get_if<double>());
    EXPECT_EQ(values, (std::vector<double>{1, 2, 3, 4, 5}));
}

TEST_F(OpcuaServer, PublishQueueIsBounded) {
    // Two Publish requests may wait per session.
    config.limits.max_publish_requests_per_session = 2;
    start();
    auto client = session();
    CreateSubscriptionRequest create;
    create.requested_publishing_interval = 10'000;  // nothing is due during the test
    // Disabled publishing keeps the requests waiting.
    create.publishing_enabled = false;
    client->call<CreateSubscriptionResponse>(create);
    auto first = client->send(PublishRequest{});
    client->send(PublishRequest{});
    // The third request overflows the queue, so the oldest is answered with a refusal.
    client->send(PublishRequest{});
    auto message = client->receive();
    EXPECT_EQ(message.request_id, first);  // the oldest request makes room
    EXPECT_EQ(status_of([&] { RawClient::decode_response<PublishResponse>(message); }),
              status::BadTooManyPublishRequests);
}

}  // namespace
}  // namespace opcua
