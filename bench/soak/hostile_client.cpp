#include "hostile_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "raw_client.hpp"

namespace soak {

namespace {

using opcua::testing::RawClient;

// A plain TCP connection that the attacks open and drop by the hundred.
class Connection {
  public:
    explicit Connection(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            std::string reason = std::strerror(errno);
            ::close(fd_);
            throw std::runtime_error("connect: " + reason);
        }
    }
    Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Connection& operator=(Connection&&) = delete;
    Connection(const Connection&) = delete;
    ~Connection() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// Whether the peer has closed the connection; reads (and drops) whatever it sent before.
bool closed_by_peer(int fd) {
    char buffer[4096];
    for (;;) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0)
            return true;
        if (got < 0)
            return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

// Whether the peer has closed the connection, without reading anything from it.
bool hung_up(int fd) {
    pollfd watched{fd, POLLRDHUP, 0};
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string seconds_text(double seconds) {
    std::ostringstream text;
    text.precision(1);
    text << std::fixed << seconds << " s";
    return text.str();
}

std::string failure_name(const std::exception& error) {
    if (const auto* status = dynamic_cast<const opcua::StatusError*>(&error))
        return opcua::status_name(status->status());
    return error.what();
}

// How many of `opened` the gateway closed while they were held; a named outcome for the tally.
struct Watch {
    int closed = 0;
    double last_closed_seconds = 0;
};
std::string held_category(int opened, const Watch& watch, std::chrono::seconds hold) {
    if (opened == 0)
        return "none could connect";
    if (watch.closed == opened)
        return "all closed by the gateway";
    if (watch.closed > 0)
        return "some closed by the gateway";
    return "none closed within " + std::to_string(hold.count()) + " s";
}
std::string held_detail(int opened, int refused, const Watch& watch) {
    return std::to_string(opened) + " opened (" + std::to_string(refused) + " failed), " +
           std::to_string(watch.closed) + " closed, the last after " +
           seconds_text(watch.last_closed_seconds);
}

// A WriteRequest of `count` one-byte DataValues (11 bytes each on the wire, some hundred bytes
// each once decoded), built as bytes so that the attacker does not pay the decoded size itself.
std::vector<uint8_t> many_empty_writes(RawClient& client, uint32_t count) {
    opcua::WriteRequest request;
    request.request_header.authentication_token = client.authentication_token;
    request.request_header.request_handle = ++client.request_handle;
    std::vector<uint8_t> body;
    opcua::Encoder e(body);
    opcua::encode_message(e, request);
    std::memcpy(body.data() + body.size() - 4, &count, 4);  // the array length, last field
    std::vector<uint8_t> one;
    opcua::Encoder single(one);
    opcua::encode(single, opcua::WriteValue{});
    body.reserve(body.size() + one.size() * count);
    for (uint32_t i = 0; i < count; ++i)
        body.insert(body.end(), one.begin(), one.end());
    return body;
}

void send_body(RawClient& client, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out;
    client.channel.write_message(opcua::tcp::MessageKind::Message, ++client.request_id, body, out,
                                 opcua::status::BadRequestTooLarge);
    client.socket.send_all(out);
}

// The answer to the request just sent: its response type, a service fault's status, or how the
// connection failed.
template <opcua::Encodable Response>
std::string answer_of(RawClient& client) {
    try {
        auto response = RawClient::decode_response<Response>(client.receive());
        return "answered " + opcua::status_name(response.response_header.service_result);
    } catch (const std::exception& error) {
        return "refused: " + failure_name(error);
    }
}

// A subscription of the session, with the keep-alive count every attack uses.
uint32_t subscribe(RawClient& client, double publishing_interval_ms, uint32_t lifetime_count) {
    opcua::CreateSubscriptionRequest request;
    request.requested_publishing_interval = publishing_interval_ms;
    request.requested_lifetime_count = lifetime_count;
    request.requested_max_keep_alive_count = 10;
    return client.call<opcua::CreateSubscriptionResponse>(request).subscription_id;
}

// An item that samples every value the gateway stores into a queue of `queue_size`.
opcua::MonitoredItemCreateRequest every_step(const opcua::NodeId& node, uint32_t handle,
                                             uint32_t queue_size) {
    opcua::MonitoredItemCreateRequest item;
    item.item_to_monitor.node_id = node;
    item.requested_parameters.client_handle = handle;
    item.requested_parameters.sampling_interval = 0;
    item.requested_parameters.queue_size = queue_size;
    return item;
}

std::string statuses_text(const std::vector<opcua::StatusCode>& results) {
    std::string text;
    for (const auto& status : results)
        text += (text.empty() ? "" : ", ") + opcua::status_name(status);
    return text;
}

}  // namespace

const std::vector<std::string>& HostileClient::attack_names() {
    static const std::vector<std::string> names{
        "silent-connections",   "channels-without-session", "abandoned-sessions",
        "huge-monitored-items", "oversized-write",          "oversized-message",
        "stamped-writes",       "non-finite-writes",        "idle-model-connections",
        "slow-hello",           "deaf-subscriber"};
    return names;
}

HostileClient::HostileClient(Gateway gateway, std::set<std::string> skipped)
    : gateway_(std::move(gateway)), skipped_(std::move(skipped)) {
    for (const auto& name : skipped_) {
        if (std::find(attack_names().begin(), attack_names().end(), name) == attack_names().end())
            throw std::invalid_argument("no attack is called " + name);
    }
    threads_.emplace_back([this] { loop_quick_attacks(); });
    if (enabled("slow-hello"))
        threads_.emplace_back([this] {
            loop_slow_attack(
                "slow-hello", [this] { return slow_hello(); }, 1s);
        });
    if (enabled("deaf-subscriber"))
        threads_.emplace_back([this] {
            loop_slow_attack(
                "deaf-subscriber", [this] { return deaf_subscriber(); }, 5s);
        });
}

HostileClient::~HostileClient() {
    stop();
}

void HostileClient::stop() {
    stopping_ = true;
    for (auto& thread : threads_) {
        if (thread.joinable())
            thread.join();
    }
}

std::map<std::string, AttackRecord> HostileClient::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::string HostileClient::first_probe_failure() const {
    std::lock_guard lock(mutex_);
    return first_probe_failure_;
}

void HostileClient::note(const std::string& attack, const Outcome& outcome) {
    std::lock_guard lock(mutex_);
    auto& record = records_[attack];
    ++record.rounds;
    ++record.outcomes[outcome.category];
    record.last_detail = outcome.detail;
}

// A round that the end of the soak cut short says nothing about the gateway.
void HostileClient::note_unless_stopping(const std::string& attack, const Outcome& outcome) {
    if (!stopping_.load())
        note(attack, outcome);
}

void HostileClient::probe(const std::string& during) {
    auto result = probe_new_session(gateway_);
    probes_.fetch_add(1);
    if (result.ok)
        return;
    probe_failures_.fetch_add(1);
    std::lock_guard lock(mutex_);
    if (first_probe_failure_.empty())
        first_probe_failure_ = during + ": " + result.failure;
}

bool HostileClient::pause(std::chrono::milliseconds duration) const {
    auto until = Clock::now() + duration;
    while (Clock::now() < until) {
        if (stopping_.load())
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return !stopping_.load();
}

HostileClient::Outcome HostileClient::attempt(const std::function<Outcome()>& attack) {
    try {
        return attack();
    } catch (const std::exception& error) {
        return {"attack failed: " + failure_name(error), error.what()};
    }
}

void HostileClient::loop_quick_attacks() {
    const std::vector<std::pair<std::string, std::function<Outcome()>>> attacks{
        {"silent-connections", [this] { return silent_connections(); }},
        {"channels-without-session", [this] { return channels_without_session(); }},
        {"abandoned-sessions", [this] { return abandoned_sessions(); }},
        {"huge-monitored-items", [this] { return huge_monitored_items(); }},
        {"oversized-write", [this] { return oversized_write(); }},
        {"oversized-message", [this] { return oversized_message(); }},
        {"stamped-writes", [this] { return stamped_writes(); }},
        {"non-finite-writes", [this] { return non_finite_writes(); }},
        {"idle-model-connections", [this] { return idle_model_connections(); }},
    };
    while (!stopping_.load()) {
        for (const auto& [name, attack] : attacks) {
            if (!enabled(name))
                continue;
            note_unless_stopping(name, attempt(attack));
            if (!pause(1s))
                return;
        }
    }
}

void HostileClient::loop_slow_attack(const std::string& name,
                                     const std::function<Outcome()>& attack,
                                     std::chrono::milliseconds between) {
    while (!stopping_.load()) {
        note_unless_stopping(name, attempt(attack));
        if (!pause(between))
            return;
    }
}

namespace {

// Holds `fds` for `hold`, noting which the gateway closes, and runs `at_probe_time` once
// `probe_after` has passed while they are held.
Watch hold_connections(const std::vector<int>& fds, std::chrono::seconds hold,
                       std::chrono::seconds probe_after, const std::function<void()>& at_probe_time,
                       const std::function<bool(std::chrono::milliseconds)>& pause) {
    auto start = Clock::now();
    std::vector<bool> closed(fds.size(), false);
    Watch watch;
    bool probed = false;
    while (Clock::now() - start < hold) {
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!closed[i] && closed_by_peer(fds[i])) {
                closed[i] = true;
                ++watch.closed;
                watch.last_closed_seconds = seconds_since(start);
            }
        }
        if (!probed && Clock::now() - start >= probe_after) {
            probed = true;
            at_probe_time();
        }
        if (!pause(250ms))
            break;
    }
    return watch;
}

}  // namespace

// More silent TCP connections to the OPC UA port than there are free slots, held past the
// handshake deadline; a fresh session must still get in meanwhile.
HostileClient::Outcome HostileClient::silent_connections() {
    return held_connections(gateway_.opcua_port, 30, "silent connections");
}

// Opens `count` TCP connections to `port`, sends nothing, holds them 12 s and probes meanwhile.
HostileClient::Outcome HostileClient::held_connections(uint16_t port, int count,
                                                       const std::string& label) {
    constexpr auto hold = 12s;
    std::vector<Connection> connections;
    int refused = 0;
    for (int i = 0; i < count; ++i) {
        try {
            connections.emplace_back(port);
        } catch (const std::exception&) {
            ++refused;
        }
    }
    std::vector<int> fds;
    for (const auto& connection : connections)
        fds.push_back(connection.fd());
    auto watch = hold_connections(
        fds, hold, 6s, [this, &label] { probe(label); },
        [this](std::chrono::milliseconds d) { return pause(d); });
    auto opened = static_cast<int>(connections.size());
    return {held_category(opened, watch, hold), held_detail(opened, refused, watch)};
}

// Connections that complete Hello and OpenSecureChannel, then never create a session.
HostileClient::Outcome HostileClient::channels_without_session() {
    constexpr int count = 30;
    constexpr auto hold = 12s;
    std::vector<std::unique_ptr<RawClient>> clients;
    int refused = 0;
    for (int i = 0; i < count && !stopping_.load(); ++i) {
        try {
            auto client = std::make_unique<RawClient>(gateway_.opcua_port);
            client->hello();
            client->open_channel();
            clients.push_back(std::move(client));
        } catch (const std::exception&) {
            ++refused;
        }
    }
    std::vector<int> fds;
    for (const auto& client : clients)
        fds.push_back(client->socket.fd());
    auto watch = hold_connections(
        fds, hold, 6s, [this] { probe("channels without session"); },
        [this](std::chrono::milliseconds d) { return pause(d); });
    auto opened = static_cast<int>(clients.size());
    return {held_category(opened, watch, hold), held_detail(opened, refused, watch)};
}

// Sessions asking for an hour's timeout, whose connections then go away at once.
HostileClient::Outcome HostileClient::abandoned_sessions() {
    constexpr int count = 20;
    std::map<std::string, int> refusals;
    int created = 0;
    {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < count && !stopping_.load(); ++i) {
            try {
                auto client = std::make_unique<RawClient>(gateway_.opcua_port);
                client->connect_session(3'600'000);
                clients.push_back(std::move(client));
                ++created;
            } catch (const std::exception& error) {
                ++refusals[failure_name(error)];
            }
        }
    }
    probe("abandoned sessions");
    std::string detail = std::to_string(created) + " of " + std::to_string(count) + " created";
    for (const auto& [status, times] : refusals)
        detail += ", " + std::to_string(times) + " refused with " + status;
    return {refusals.empty() ? "every session created" : "some refused", detail};
}

// One session asking for many items that sample every step into queues of 1,000, and never
// publishing: only the gateway's caps keep its memory bounded.
HostileClient::Outcome HostileClient::huge_monitored_items() {
    constexpr int calls = 8;
    constexpr uint32_t items_per_call = 10'000;
    RawClient client(gateway_.opcua_port);
    client.connect_session(10'000);
    uint32_t subscription = subscribe(client, 500, 60);
    int64_t accepted = 0;
    std::string refusal;
    for (int call = 0; call < calls && refusal.empty() && !stopping_.load(); ++call) {
        opcua::CreateMonitoredItemsRequest request;
        request.subscription_id = subscription;
        for (uint32_t i = 0; i < items_per_call; ++i) {
            request.items_to_create.push_back(every_step(tag(siso_group, "CV1"), i, 1000));
        }
        try {
            auto response = client.call<opcua::CreateMonitoredItemsResponse>(std::move(request));
            for (const auto& result : response.results) {
                if (result.status_code.is_good())
                    ++accepted;
                else if (refusal.empty())
                    refusal = opcua::status_name(result.status_code);
            }
        } catch (const std::exception& error) {
            refusal = failure_name(error);
        }
    }
    pause(5s);
    try {
        client.call<opcua::CloseSessionResponse>(opcua::CloseSessionRequest{});
    } catch (const std::exception&) {
        // The gateway may have closed the connection already; the tally says so above.
    }
    std::string detail = std::to_string(accepted) + " items accepted";
    if (!refusal.empty())
        detail += ", then " + refusal;
    return {refusal.empty() ? "all " + std::to_string(calls * items_per_call) + " accepted"
                            : "refused: " + refusal,
            detail};
}

// A 4 MB Write of one-byte values: within the message size, several hundred MB once decoded.
HostileClient::Outcome HostileClient::oversized_write() {
    constexpr uint32_t count = 380'000;
    RawClient client(gateway_.opcua_port);
    client.connect_session(10'000);
    client.socket.set_receive_timeout(30s);
    auto start = Clock::now();
    send_body(client, many_empty_writes(client, count));
    auto answer = answer_of<opcua::WriteResponse>(client);
    return {answer, answer + " after " + seconds_text(seconds_since(start))};
}

// A message of about 21 MB, beyond the 16 MB the gateway acknowledged.
HostileClient::Outcome HostileClient::oversized_message() {
    constexpr uint32_t count = 1'900'000;
    RawClient client(gateway_.opcua_port);
    client.connect_session(10'000);
    auto limits = client.channel.limits();
    limits.max_send_message_size = 0;
    limits.max_send_chunk_count = 0;
    client.channel.set_limits(limits);
    try {
        send_body(client, many_empty_writes(client, count));
    } catch (const std::exception& error) {
        return {"closed while sending", failure_name(error)};
    }
    auto answer = answer_of<opcua::WriteResponse>(client);
    return {answer, answer};
}

// A Write that carries a status code and one that carries a source time stamp from 1999.
HostileClient::Outcome HostileClient::stamped_writes() {
    constexpr opcua::StatusCode bad_sensor_failure{0x808B0000};
    RawClient client(gateway_.opcua_port);
    client.connect_session(10'000);
    opcua::WriteRequest request;
    opcua::WriteValue with_status;
    with_status.node_id = tag(siso_group, "SP1");
    with_status.value.value = 30.0;
    with_status.value.status = bad_sensor_failure;
    opcua::WriteValue with_time = with_status;
    with_time.value.status = opcua::status::Good;
    with_time.value.source_timestamp =
        opcua::DateTime::from_unix_nanoseconds(915'148'800LL * 1'000'000'000LL);
    request.nodes_to_write = {with_status, with_time};
    auto text = statuses_text(client.call<opcua::WriteResponse>(std::move(request)).results);
    return {text, "status, then time stamp: " + text};
}

// NaN and both infinities to inputs of both groups.
HostileClient::Outcome HostileClient::non_finite_writes() {
    RawClient client(gateway_.opcua_port);
    client.connect_session(10'000);
    opcua::WriteRequest request;
    const std::vector<std::pair<opcua::NodeId, double>> writes{
        {tag(siso_group, "SP1"), std::nan("")},
        {tag(fractionator_group, "MV1"), HUGE_VAL},
        {tag(siso_group, "SP1"), -HUGE_VAL}};
    for (const auto& [node, value] : writes) {
        opcua::WriteValue write;
        write.node_id = node;
        write.value.value = value;
        request.nodes_to_write.push_back(std::move(write));
    }
    auto text = statuses_text(client.call<opcua::WriteResponse>(std::move(request)).results);
    return {text, "NaN, +inf, -inf: " + text};
}

// Model-port connections that never register, while a fresh OPC UA session tries to get in.
HostileClient::Outcome HostileClient::idle_model_connections() {
    return held_connections(gateway_.model_port, 200, "idle model connections");
}

// A Hello sent one byte a second; after it, silence. The gateway must close it by a deadline.
HostileClient::Outcome HostileClient::slow_hello() {
    constexpr auto give_up = 120s;
    opcua::tcp::HelloMessage hello;
    hello.endpoint_url = gateway_.endpoint;
    std::vector<uint8_t> bytes;
    opcua::tcp::write_transport_message(bytes, opcua::tcp::MessageKind::Hello, hello);
    Connection connection(gateway_.opcua_port);
    auto start = Clock::now();
    size_t sent = 0;
    while (Clock::now() - start < give_up) {
        if (closed_by_peer(connection.fd())) {
            double after = seconds_since(start);
            std::string detail = "closed after " + seconds_text(after) + ", " +
                                 std::to_string(sent) + " of " + std::to_string(bytes.size()) +
                                 " bytes sent";
            return {after <= 15 ? "closed within 15 s" : "closed after more than 15 s", detail};
        }
        if (sent < bytes.size() && ::send(connection.fd(), &bytes[sent], 1, MSG_NOSIGNAL) == 1)
            ++sent;
        if (!pause(1s))
            break;
    }
    return {"still open after " + std::to_string(give_up.count()) + " s",
            std::to_string(sent) + " bytes sent"};
}

// A subscriber with a fast subscription and many items that keeps asking to publish but never
// reads its socket, whose tiny receive buffer soon fills.
HostileClient::Outcome HostileClient::deaf_subscriber() {
    constexpr auto hold = 45s;
    RawClient client(gateway_.opcua_port);
    int small = 4096;
    ::setsockopt(client.socket.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    client.connect_session(30'000);
    uint32_t subscription = subscribe(client, 20, 3000);
    opcua::CreateMonitoredItemsRequest request;
    request.subscription_id = subscription;
    const std::vector<std::pair<std::string, std::string>> tags{
        {siso_group, "CV1"},         {siso_group, "RunCount"},    {fractionator_group, "CV1"},
        {fractionator_group, "CV2"}, {fractionator_group, "CV3"}, {fractionator_group, "RunCount"}};
    for (uint32_t i = 0; i < 300; ++i) {
        const auto& [group, name] = tags[i % tags.size()];
        request.items_to_create.push_back(every_step(tag(group, name), i, 100));
    }
    client.call<opcua::CreateMonitoredItemsResponse>(std::move(request));
    client.socket.set_send_timeout(2s);
    auto start = Clock::now();
    int publishes = 0;
    while (Clock::now() - start < hold) {
        if (hung_up(client.socket.fd()))
            return {"closed by the gateway", "closed after " + seconds_text(seconds_since(start)) +
                                                 ", " + std::to_string(publishes) +
                                                 " Publish requests sent"};
        try {
            client.send(opcua::PublishRequest{});
            ++publishes;
        } catch (const std::exception& error) {
            return {"closed by the gateway", "send failed after " +
                                                 seconds_text(seconds_since(start)) + ": " +
                                                 failure_name(error)};
        }
        if (!pause(100ms))
            break;
    }
    return {"still open after " + std::to_string(hold.count()) + " s",
            std::to_string(publishes) + " Publish requests sent, none read"};
}

}  // namespace soak
