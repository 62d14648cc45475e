// The model port on a clock that moves only when the test moves it: models speak the protocol by
// hand over real loopback connections, and every deadline is checked to the nanosecond.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <optional>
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
#include "simulation.hpp"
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

// The run control over the same hand-driven models; a Step call blocks its caller, so it runs on
// a thread of its own while the test answers the steps.
class OpcgateRunControl : public OpcgateModelPortTiming {
  protected:
    void start_controlled(double speed) {
        simulation = std::make_unique<opcgate::Simulation>(
            server, server.add_namespace(opcgate::GroupTable::namespace_uri), speed);
        start(speed);
        port->control_with(*simulation);
    }

    // Answers every step model gets until done is ready; the steps it answered.
    int answer_until(HandModel& model, std::future<opcua::StatusCode>& done, int& run_count) {
        int answered = 0;
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (done.wait_for(0s) != std::future_status::ready &&
               std::chrono::steady_clock::now() < give_up) {
            port->serve_once(signals, 1ms);
            receive(model, 1ms);
            while (auto line = model.input.next_line()) {
                if (std::holds_alternative<gate::Step>(gate::decode(*line))) {
                    send(model, gate::Data{++run_count, {double(run_count)}});
                    ++answered;
                }
            }
        }
        return answered;
    }

    std::unique_ptr<opcgate::Simulation> simulation;
};

// Frozen, a group gets no step and keeps its connection however long it waits; Step(5) sends
// exactly five, answers once the fifth is back and leaves the group frozen; Run lets it go.
TEST_F(OpcgateRunControl, FreezeHoldsStepRunsExactlyNAndRunResumes) {
    start_controlled(0.0);
    HandModel model = connect();
    register_group(model, "P1", 1.0);
    next_of<gate::Registered>(model);
    int run_count = 0;
    next_of<gate::Step>(model);
    send(model, gate::Data{++run_count, {double(run_count)}});
    ASSERT_EQ(simulation->freeze(std::nullopt), opcua::status::Good);
    // At full speed the next step may already be on its way: it is the last.
    port->serve_once(signals, 0ns);
    receive(model, 50ms);
    if (model.input.next_line()) {
        send(model, gate::Data{++run_count, {double(run_count)}});
    }
    now += 1h;
    EXPECT_TRUE(quiet(model));
    const int before = run_count;

    auto done = std::async(std::launch::async, [&] { return simulation->step(std::nullopt, 5); });
    EXPECT_EQ(answer_until(model, done, run_count), 5);
    EXPECT_EQ(done.get(), opcua::status::Good);
    EXPECT_EQ(run_count, before + 5);
    now += 1h;
    EXPECT_TRUE(quiet(model));

    ASSERT_EQ(simulation->run(std::nullopt), opcua::status::Good);
    next_of<gate::Step>(model);
}

// One second of sampling time at speed 1 is a step a second; Speed 2 makes it two a second from
// the next step on.
TEST_F(OpcgateRunControl, ASpeedWriteChangesThePace) {
    start_controlled(1.0);
    HandModel model = connect();
    register_group(model, "P1", 1.0);
    next_of<gate::Registered>(model);
    now += 1s;
    next_of<gate::Step>(model);
    send(model, gate::Data{1, {1}});
    now += 500ms;
    EXPECT_TRUE(quiet(model));
    ASSERT_EQ(simulation->accept_write(opcua::NodeId(2, "Simulation.Speed"), 2.0),
              opcua::status::Good);
    now += 500ms;
    next_of<gate::Step>(model);
    send(model, gate::Data{2, {2}});
    now += 499ms;
    EXPECT_TRUE(quiet(model));
    now += 1ms;
    next_of<gate::Step>(model);
}

// Refused requests change nothing: the speed stays, the group keeps running, a group without a
// model cannot be frozen, run or stepped.
TEST_F(OpcgateRunControl, BadRequestsAreRefusedAndChangeNothing) {
    start_controlled(0.0);
    HandModel model = connect();
    register_group(model, "P1", 1.0);
    next_of<gate::Registered>(model);
    next_of<gate::Step>(model);
    const auto refused = opcua::status::BadOutOfRange;
    EXPECT_EQ(simulation->step(std::nullopt, 0), refused);
    EXPECT_EQ(simulation->step("P1", opcgate::Simulation::max_steps_per_call + 1), refused);
    for (double speed : {-1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e-9}) {
        EXPECT_EQ(simulation->set_speed(speed), refused) << speed;
    }
    EXPECT_EQ(simulation->speed(), 0.0);
    EXPECT_EQ(simulation->pace("P1"), opcgate::Simulation::Pace::paced);
    for (const char* group : {"Nowhere", "P1"}) {
        if (std::string(group) == "P1") {
            model.socket.reset();
            while (simulation->freeze("P1") == opcua::status::Good) {
                ASSERT_TRUE(simulation->run("P1") == opcua::status::Good);
                port->serve_once(signals, 1ms);
            }
        }
        EXPECT_EQ(simulation->freeze(group), opcua::status::BadNodeIdUnknown) << group;
        EXPECT_EQ(simulation->run(group), opcua::status::BadNodeIdUnknown) << group;
        EXPECT_EQ(simulation->step(group, 1), opcua::status::BadNodeIdUnknown) << group;
    }
}

// Freezing one group leaves the others running.
TEST_F(OpcgateRunControl, AGroupFrozenAloneLeavesTheOthersRunning) {
    start_controlled(0.0);
    HandModel first = connect();
    HandModel second = connect();
    register_group(first, "P1", 1.0);
    register_group(second, "P2", 1.0);
    next_of<gate::Registered>(first);
    next_of<gate::Registered>(second);
    ASSERT_EQ(simulation->freeze("P1"), opcua::status::Good);
    next_of<gate::Step>(first);
    send(first, gate::Data{1, {1}});
    next_of<gate::Step>(second);
    send(second, gate::Data{1, {1}});
    EXPECT_TRUE(quiet(first));
    next_of<gate::Step>(second);
}

// A group named like another group's run control object is hosted and runs with the others; the
// group whose object it took is served too, without an object of its own.
TEST_F(OpcgateRunControl, AGroupNamedLikeARunControlObjectIsServed) {
    start_controlled(0.0);
    HandModel squatter = connect();
    register_group(squatter, "Simulation/P1", 1.0);
    next_of<gate::Registered>(squatter);
    HandModel model = connect();
    register_group(model, "P1", 1.0);
    next_of<gate::Registered>(model);
    next_of<gate::Step>(model);
    EXPECT_EQ(simulation->freeze("P1"), opcua::status::Good);
}
