// The model port on a clock that moves only when the test moves it: models speak the protocol by
// hand over real loopback connections, and every deadline is checked to the nanosecond.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "ctlkit/gate_protocol.hpp"
#include "group_table.hpp"
#include "model_port.hpp"
#include "net/connect.hpp"
#include "net/send.hpp"
#include "net/signal_watch.hpp"
#include "support.hpp"

namespace {

namespace gate = ctlkit::gate;
using namespace std::chrono_literals;
using opcgate::ModelPort;
using Clock = ModelPort::Clock;

// A model program reduced to its connection: the test writes its messages and reads the
// gateway's.
struct HandModel {
    net::Descriptor socket;
    gate::LineBuffer input;
    bool closed = false;
};

class OpcgateModelPortTiming : public ::testing::Test {
  protected:
    void start(double speed) {
        port = std::make_unique<ModelPort>(groups, "127.0.0.1", 0, speed,
                                           opcgate::ModelPortLimits{}, [this] { return now; });
    }

    HandModel connect() {
        HandModel model;
        model.socket = net::connect_tcp("127.0.0.1", port->port());
        return model;
    }

    void send(HandModel& model, const gate::Message& message) {
        ASSERT_TRUE(net::send_all(model.socket.get(), gate::encode(message), net::WhenFull::wait));
    }

    void register_group(HandModel& model, const std::string& group, double sampling_time) {
        send(model,
             gate::Register{group, sampling_time, {"RunCount"}, {0}, std::vector<std::string>{}});
    }

    // Takes what has arrived on model's socket, waiting at most wait for it.
    void receive(HandModel& model, std::chrono::milliseconds wait) {
        pollfd waiting{model.socket.get(), POLLIN, 0};
        if (model.closed || ::poll(&waiting, 1, static_cast<int>(wait.count())) != 1) {
            return;
        }
        char bytes[4096];
        ssize_t n = ::recv(model.socket.get(), bytes, sizeof bytes, 0);
        if (n <= 0) {
            model.closed = true;
            return;
        }
        model.input.append(bytes, static_cast<std::size_t>(n));
    }

    // The next message the gateway sends model, serving the port (the clock stands still) until
    // it comes; throws when the connection closes first or nothing comes within 10 s.
    gate::Message next(HandModel& model) {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            if (auto line = model.input.next_line()) {
                return gate::decode(*line);
            }
            if (model.closed || std::chrono::steady_clock::now() > give_up) {
                throw std::runtime_error(model.closed ? "the gateway closed the connection"
                                                      : "no message from the gateway");
            }
            port->serve_once(signals, 1ms);
            receive(model, 1ms);
        }
    }

    template <class Expected>
    Expected next_of(HandModel& model) {
        gate::Message message = next(model);
        if (!std::holds_alternative<Expected>(message)) {
            throw std::runtime_error("unexpected message: " + gate::encode(message));
        }
        return std::get<Expected>(message);
    }

    // Serves the port at the present moment; true when model got nothing and is still connected.
    bool quiet(HandModel& model) {
        for (int round = 0; round < 3; ++round) {
            port->serve_once(signals, 0ns);
        }
        receive(model, 50ms);
        return !model.closed && !model.input.next_line();
    }

    // True when the gateway closes model's connection, serving the port until it does (10 s at
    // most).
    bool closed(HandModel& model) {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!model.closed && std::chrono::steady_clock::now() < give_up) {
            port->serve_once(signals, 1ms);
            receive(model, 1ms);
        }
        return model.closed;
    }

    Clock::time_point now = Clock::time_point{} + 1000h;
    opcua::Server server{opcgate::test::on_free_port()};
    opcgate::GroupTable groups{server};
    net::SignalWatch signals;
    std::unique_ptr<ModelPort> port;
};

// Two model seconds per second, a sampling time of one second: a step every 500 ms on a fixed
// grid from the registration. A model that answers late is stepped again at once until it has
// caught up with the grid, unless it is more than a second behind: then the grid starts anew from
// its answer instead of firing the missed steps in a burst.
TEST_F(OpcgateModelPortTiming, StepsKeepAFixedPaceAndStartAnewWhenFarBehind) {
    constexpr auto period = 500ms;
    struct Case {
        // After the deadline of the first step.
        Clock::duration answer_after;
        // Steps sent at once on the answer, each answered at once.
        int burst;
        // After the deadline of the first step.
        Clock::duration next_step_after;
    };
    const Case cases[] = {
        {0ms, 0, period},
        {100ms, 0, period},
        {period, 1, 2 * period},
        {800ms, 1, 2 * period},
        {period + 1s, 3, 4 * period},
        {period + 1s + 1ns, 1, 2 * period + 1s + 1ns},
        {9s, 1, 9s + period},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("answered " +
                     std::to_string(std::chrono::duration<double>(c.answer_after).count()) +
                     " s after the deadline");
        start(2.0);
        HandModel model = connect();
        register_group(model, "P1", 1.0);
        ASSERT_EQ(next_of<gate::Registered>(model).group, "P1");
        const auto first_deadline = now + period;
        now = first_deadline - 1ns;
        ASSERT_TRUE(quiet(model)) << "stepped before the first deadline";
        now = first_deadline;
        next_of<gate::Step>(model);

        now = first_deadline + c.answer_after;
        int count = 1;
        send(model, gate::Data{count, {1}});
        for (int i = 0; i < c.burst; ++i) {
            next_of<gate::Step>(model);
            send(model, gate::Data{++count, {1}});
        }
        ASSERT_TRUE(quiet(model)) << "more than " << c.burst << " steps at once";
        now = first_deadline + c.next_step_after - 1ns;
        ASSERT_TRUE(quiet(model)) << "stepped before the deadline";
        now = first_deadline + c.next_step_after;
        next_of<gate::Step>(model);
    }
}

// At speed 0 the clock plays no part: a model is stepped on its registration and again on each
// answer, as fast as it answers.
TEST_F(OpcgateModelPortTiming, FullSpeedStepsFollowEachAnswerAtOnce) {
    start(0.0);
    HandModel model = connect();
    register_group(model, "P1", 86400.0);
    next_of<gate::Registered>(model);
    for (int count = 1; count <= 50; ++count) {
        next_of<gate::Step>(model);
        send(model, gate::Data{count, {1}});
    }
    next_of<gate::Step>(model);
}

// One step is outstanding at a time. A model that leaves it unanswered for more than 10 s is
// taken for hung: until then it keeps its group against a newcomer, after that its connection
// closes with one line and a restarted model takes the group back.
TEST_F(OpcgateModelPortTiming, AModelThatDoesNotAnswerForTenSecondsIsClosed) {
    start(2.0);
    HandModel hung = connect();
    register_group(hung, "P1", 1.0);
    next_of<gate::Registered>(hung);
    now += 500ms;
    next_of<gate::Step>(hung);
    const auto step_sent = now;

    for (Clock::duration later : {1000ms, 5000ms, 9999ms, 10000ms}) {
        now = step_sent + later;
        ASSERT_TRUE(quiet(hung)) << std::chrono::duration<double>(later).count() << " s after";
    }
    HandModel newcomer = connect();
    register_group(newcomer, "P1", 1.0);
    EXPECT_NE(next_of<gate::Refused>(newcomer).message.find("already served by a running model"),
              std::string::npos);
    EXPECT_TRUE(closed(newcomer));

    testing::internal::CaptureStderr();
    now = step_sent + 10s + 1ns;
    bool hung_closed = closed(hung);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(hung_closed);
    EXPECT_NE(log.find("opcgate: model left: group P1 (no answer to a step for 10 s)"),
              std::string::npos)
        << log;

    HandModel restarted = connect();
    register_group(restarted, "P1", 1.0);
    EXPECT_EQ(next_of<gate::Registered>(restarted).group, "P1");
    now += 500ms;
    next_of<gate::Step>(restarted);
}

// A group whose node ids would collide with another group's is refused with the reason, and the
// model already served goes on stepping.
TEST_F(OpcgateModelPortTiming, AGroupThatCollidesWithAnotherIsRefused) {
    start(0.0);
    HandModel served = connect();
    send(served, gate::Register{"T1", 1.0, {"MV1"}, {29}, std::vector<std::string>{"MV1"}});
    next_of<gate::Registered>(served);
    next_of<gate::Step>(served);

    HandModel colliding = connect();
    register_group(colliding, "T1.MV1", 1.0);
    const std::string message = next_of<gate::Refused>(colliding).message;
    EXPECT_EQ(message.rfind("group T1.MV1 cannot be hosted: ", 0), 0u) << message;
    EXPECT_TRUE(closed(colliding));

    send(served, gate::Data{1, {30}});
    next_of<gate::Step>(served);
}

}  // namespace
