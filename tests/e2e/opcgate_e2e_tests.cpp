// opcgate with real model programs, observed through node-opcua's client: what a controller or
// an operator station sees of a plant through the gateway.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "ctlkit/gate_protocol.hpp"
#include "net/address.hpp"
#include "net/connect.hpp"
#include "net/listen.hpp"
#include "net/send.hpp"
#include "workbench.hpp"

namespace {

using namespace e2e;
using nlohmann::json;

// The tags in the order the T1 folder must list them: 30 entries, with RunCount at index 21, the
// index used when reads of all tags are checked.
const std::vector<std::string> siso_tags = {"MV1",
                                            "CV1",
                                            "DV1",
                                            "MV1_HI",
                                            "MV1_LO",
                                            "SP1",
                                            "CV1_HI",
                                            "CV1_LO",
                                            "SET_CV1_STD",
                                            "SET_DV1_RANDOM",
                                            "OPEN_MV1",
                                            "OPEN_CV1",
                                            "PID_MV1",
                                            "PID_CV1",
                                            "PID_KP",
                                            "PID_TI",
                                            "PID_TD",
                                            "PID_N",
                                            "CV1std_10min",
                                            "OPEN_CV1std_10min",
                                            "PID_CV1std_10min",
                                            "RunCount",
                                            "BK1",
                                            "BK2",
                                            "BK3",
                                            "BK4",
                                            "BK5",
                                            "BK6",
                                            "BK7",
                                            "BK8"};

// The message shows only the process's stderr.
std::string exit_text(ChildProcess& process) {
    return "stderr: " + process.stderr_text();
}

// opcgate, SISO as group T1 and a client looking at them.
class SisoThroughGateway : public ::testing::Test {
  protected:
    void start(const std::string& speed) {
        // The gateway comes first because the model needs its model port; the client waits for T1,
        // so every test starts with the group published. The members are unique_ptrs so that a
        // test can replace the gateway or the model.
        gateway = std::make_unique<Gateway>(speed);
        model = start_model("SISO", gateway->model_port(), "T1");
        client = std::make_unique<OpcClient>(gateway->endpoint());
        client->wait_for_group("T1");
    }

    std::unique_ptr<Gateway> gateway;
    std::unique_ptr<ChildProcess> model;
    std::unique_ptr<OpcClient> client;
};

TEST_F(SisoThroughGateway, GroupFolderHoldsEveryTagInOrderAsDoubles) {
    start("0");
    // ns=0;i=85 is the standard OPC UA Objects folder.
    json objects = client->browse("ns=0;i=85");
    bool found = false;
    for (const auto& ref : objects) {
        found = found || (ref["node"] == "ns=2;s=T1" && ref["browseName"] == "T1" &&
                          ref["nodeClass"] == "Object");
    }
    EXPECT_TRUE(found) << "no folder T1 below Objects: " << objects.dump();

    json refs = client->browse("ns=2;s=T1");
    ASSERT_EQ(refs.size(), siso_tags.size()) << refs.dump();
    for (std::size_t i = 0; i < siso_tags.size(); ++i) {
        EXPECT_EQ(refs[i]["node"], node_of("T1", siso_tags[i]));
        EXPECT_EQ(refs[i]["browseName"], siso_tags[i]);
        EXPECT_EQ(refs[i]["displayName"], siso_tags[i]);
        EXPECT_EQ(refs[i]["nodeClass"], "Variable");
    }
    for (const char* tag : {"MV1", "RunCount"}) {
        // ns=0;i=11 is the standard OPC UA Double data type.
        EXPECT_EQ(client->attributes(node_of("T1", tag))["dataType"], "ns=0;i=11")
            << tag << " is not a Double";
    }
}

TEST_F(SisoThroughGateway, OneReadGetsOneStepWithOneTimeStamp) {
    start("0");
    wait_steps(*client, 10);
    for (int i = 0; i < 20; ++i) {
        // All 30 tags in one read must carry one sourceTimestamp, so a read never mixes values
        // from two steps.
        json values = client->read(nodes_of("T1", siso_tags));
        for (const auto& value : values) {
            EXPECT_EQ(value["status"], "Good");
            EXPECT_EQ(value["sourceTimestamp"], values[0]["sourceTimestamp"])
                << "values of different steps in one read";
        }
    }
}

// The exact zero-order-hold response of 3.8/(30 s + 1) with a dead time of 17 sampling periods
// to a step of 1 on OPEN_MV1 (from 29 to 30) taken at step `first`, at step n.
double open_loop_step_response(double first, double n) {
    // m counts steps with the step that took the write as 1. Through m = 17 the dead time holds
    // CV1 at 31. Taking first = 100, n = 116 gives m = 17 and 31; n = 147 gives m = 48 and 31 +
    // 3.8 × (1 − e⁻¹) ≈ 33.40.
    double m = n - first + 1;
    return m <= 17 ? 31.0 : 31.0 + 3.8 * (1.0 - std::exp(-(m - 17) / 30.0));
}

// A step of 1 on the open loop's MV, seen through the gateway and checked sample by sample
// against the exact answer. The set point goes up in the same write request: the PID answers in
// the very step that takes the writes, which brackets that step between the last sample still at
// the old PID_MV1 and the first one past it. A loaded machine may hide any sample, so every
// observed one is judged by its own RunCount, and the step that took the writes is the one
// candidate in that bracket that explains all of them.
TEST_F(SisoThroughGateway, OpenLoopStepResponseIsExact) {
    start("10");
    wait_steps(*client, 2);
    // before is the RunCount just ahead of the writes; the sampling runs until RunCount reaches
    // before + 60.
    double before = run_count(*client);
    json statuses = client->call({{"op", "write_many"},
                                  {"writes",
                                   {{{"node", node_of("T1", "SP1")}, {"value", 32}},
                                    {{"node", node_of("T1", "OPEN_MV1")}, {"value", 30}}}}});
    ASSERT_EQ(statuses["statuses"], json({"Good", "Good"}));
    // Sample columns: 0 RunCount, 1 OPEN_CV1, 2 PID_MV1, 3 OPEN_MV1.
    json samples =
        client->call({{"op", "sample"},
                      {"nodes", nodes_of("T1", {"RunCount", "OPEN_CV1", "PID_MV1", "OPEN_MV1"})},
                      {"until", {{"index", 0}, {"atLeast", before + 60}}},
                      {"timeoutMs", 60000}},
                     90s)["samples"];
    ASSERT_GE(samples.size(), 2u);
    // The writes are taken by the first step after `before` at the earliest.
    double earliest = before + 1;
    double latest = -1;
    for (const auto& sample : samples) {
        double n = sample[0].get<double>();
        // PID_MV1 still at 29 shows that the writes were not yet taken at step n, so they came at
        // n + 1 or later. The first sample past 29 sets the latest possible step. For example, 29
        // at RunCount 105 and 29.7 at 108 leave the candidates 106, 107 and 108.
        if (sample[2].get<double>() == 29.0) {
            earliest = std::max(earliest, n + 1);
        } else if (latest < 0) {
            latest = n;
        }
    }
    ASSERT_GE(latest, earliest) << "PID_MV1 never answered the new set point in its bracket; "
                                << "samples: " << samples.dump();
    // A sample beyond latest + 17 lies past the dead time for every candidate, so each candidate
    // is tested on the rising part of the response.
    ASSERT_GT(samples.back()[0].get<double>(), latest + 17) << "no sample after the dead time";

    std::vector<double> explaining;
    // Each candidate is tried against every sample at or after it, within 1e-9; samples before it
    // are judged only once a candidate has been chosen.
    for (double first = earliest; first <= latest; ++first) {
        bool all = true;
        for (const auto& sample : samples) {
            double n = sample[0].get<double>();
            if (n >= first &&
                std::abs(sample[1].get<double>() - open_loop_step_response(first, n)) > 1e-9) {
                all = false;
            }
        }
        if (all) {
            explaining.push_back(first);
        }
    }
    ASSERT_FALSE(explaining.empty())
        << "no step in [" << earliest << ", " << latest
        << "] explains every OPEN_CV1 sample; samples: " << samples.dump();
    // The smallest candidate that explains every sample is the one held against all of them below.
    double first = explaining.front();
    for (const auto& sample : samples) {
        double n = sample[0].get<double>();
        if (n < first) {
            // Before the step, OPEN_CV1 must still sit at its steady value of 31 exactly.
            EXPECT_EQ(sample[1].get<double>(), 31.0) << "OPEN_CV1 moved before the step";
            continue;
        }
        EXPECT_NEAR(sample[1].get<double>(), open_loop_step_response(first, n), 1e-9)
            << "OPEN_CV1 at RunCount " << n << ", step " << n - first + 1 << " of the response";
        EXPECT_EQ(sample[3].get<double>(), 30.0) << "the written OPEN_MV1 was undone";
    }
}

// At full speed a step is nearly always under way when a write lands; the written value must
// show at once and stay, never replaced by the model's older value.
TEST_F(SisoThroughGateway, WritesLandingMidStepAreKept) {
    // Speed 0 steps as fast as the model can, and 100 steps first make sure the stepping is well
    // under way.
    start("0");
    wait_steps(*client, 100);
    for (double value : {42.5, 17.25, 63.0}) {
        ASSERT_EQ(client->write(node_of("T1", "MV1"), value), "Good");
        ASSERT_EQ(client->write(node_of("T1", "SP1"), value + 1), "Good");
        // Thirty reads right after each write must all show the written values; a step already
        // under way when the write landed must not put back the model's older ones.
        for (int i = 0; i < 30; ++i) {
            json values = client->read({node_of("T1", "MV1"), node_of("T1", "SP1")});
            ASSERT_EQ(values[0]["value"].get<double>(), value) << "write of MV1 undone";
            ASSERT_EQ(values[1]["value"].get<double>(), value + 1) << "write of SP1 undone";
        }
    }
    // The model stepped with the write: CV1 leaves its steady state after the dead time.
    client->wait_for(node_of("T1", "CV1"),
                     [](const json& v) { return std::abs(v["value"].get<double>() - 31) > 1; });
    EXPECT_GT(std::abs(client->read({node_of("T1", "CV1")})[0]["value"].get<double>() - 31), 1);
}

TEST_F(SisoThroughGateway, ModelThatLeavesTurnsUncertainAndGoodWhenBack) {
    start("100");
    wait_steps(*client, 5);
    // SIGKILL gives the model no chance to leave cleanly; the wait reaps it.
    model->signal(SIGKILL);
    model->wait(5s);
    json gone = client->wait_for(node_of("T1", "RunCount"), [](const json& v) {
        return v["status"] == "UncertainLastUsableValue";
    });
    ASSERT_EQ(gone["status"], "UncertainLastUsableValue");
    // Two reads 300 ms apart must agree: with the model gone, every tag keeps its last value,
    // marked uncertain.
    json first = client->read(nodes_of("T1", siso_tags));
    std::this_thread::sleep_for(300ms);
    json second = client->read(nodes_of("T1", siso_tags));
    for (std::size_t i = 0; i < siso_tags.size(); ++i) {
        EXPECT_EQ(first[i]["status"], "UncertainLastUsableValue") << siso_tags[i];
        EXPECT_EQ(first[i]["value"], second[i]["value"]) << siso_tags[i] << " changed";
    }
    // Index 21 is RunCount; its held value can be no lower than the one wait_for saw go uncertain.
    EXPECT_GE(first[21]["value"].get<double>(), gone["value"].get<double>());

    // A new model for the same group must bring every tag back to Good.
    model = start_model("SISO", gateway->model_port(), "T1");
    json back = client->wait_for(node_of("T1", "RunCount"),
                                 [](const json& v) { return v["status"] == "Good"; });
    ASSERT_EQ(back["status"], "Good") << exit_text(*model);
    wait_steps(*client, 3);
    for (const auto& value : client->read(nodes_of("T1", siso_tags))) {
        EXPECT_EQ(value["status"], "Good");
    }
    std::string log = gateway->process().stderr_text();
    EXPECT_NE(log.find("left: group T1"), std::string::npos) << log;
}

TEST_F(SisoThroughGateway, SecondModelForAServedGroupIsRefused) {
    start("100");
    wait_steps(*client, 2);
    // The second model registers for T1 while the first still serves it; it must end on its own,
    // with a non-zero status.
    auto second = start_model("SISO", gateway->model_port(), "T1");
    auto status = second->wait(20s);
    ASSERT_TRUE(status.has_value()) << "the second model kept running";
    EXPECT_NE(*status, 0);
    EXPECT_NE(second->stderr_text().find("group T1 is already served"), std::string::npos)
        << exit_text(*second);
    // The refusal must leave the first model running and still stepping.
    EXPECT_TRUE(model->running());
    wait_steps(*client, 3);
}

TEST_F(SisoThroughGateway, ProtocolGarbageClosesOnlyThatConnection) {
    start("100");
    // The oversized case has no newline at all; the gateway must give up once the line outgrows
    // max_message_bytes.
    const std::string oversized(ctlkit::gate::max_message_bytes + 4096, 'x');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not JSON", "hello gateway\n"},
        {"other version", R"({"v":7,"type":"register"})"
                          "\n"},
        {"unknown type", R"({"v":1,"type":"dance"})"
                         "\n"},
        {"data before register", R"({"v":1,"type":"data","count":1,"values":[]})"
                                 "\n"},
        {"oversized", oversized},
        {"register with mismatched values",
         R"({"v":1,"type":"register","group":"G","sampling_time":1,"tags":["A"],"values":[]})"
         "\n"},
    };
    // Each case gets a connection of its own. Readability within 10 s together with recv returning
    // at most 0 means the gateway closed or reset that connection.
    for (const auto& [name, bytes] : cases) {
        net::Descriptor socket = net::connect_tcp("127.0.0.1", gateway->model_port());
        net::send_all(socket.get(), bytes, net::WhenFull::wait);
        pollfd waiting{socket.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&waiting, 1, 10000), 1) << name << ": the gateway kept the connection";
        // Closed, or reset when the gateway left unread bytes behind.
        char byte;
        EXPECT_LE(::recv(socket.get(), &byte, 1, 0), 0) << name;
    }
    // After all the garbage, T1 must still step and read Good, which shows that only the bad
    // connections were closed.
    wait_steps(*client, 3);
    EXPECT_EQ(client->read({node_of("T1", "RunCount")})[0]["status"], "Good");
    std::string log = gateway->process().stderr_text();
    EXPECT_NE(log.find("not valid JSON"), std::string::npos) << log;
    EXPECT_NE(log.find("longer than"), std::string::npos) << log;
}

TEST_F(SisoThroughGateway, ModelKeepsItsStateAcrossAGatewayRestart) {
    start("100");
    wait_steps(*client, 20);
    int model_port = gateway->model_port();
    double last = run_count(*client);
    // SIGTERM must end the gateway with status 0; the client is dropped before a new gateway
    // starts.
    gateway->process().signal(SIGTERM);
    ASSERT_EQ(gateway->process().wait(10s), 0) << exit_text(gateway->process());
    client.reset();

    // The new gateway takes the same model port, so the model still running can reconnect to it.
    gateway = std::make_unique<Gateway>("100", model_port);
    client = std::make_unique<OpcClient>(gateway->endpoint());
    client->wait_for_group("T1", 30s);
    // A RunCount above the last one seen shows that the model went on counting instead of starting
    // from zero.
    json count = client->wait_for(node_of("T1", "RunCount"),
                                  [&](const json& v) { return v["value"].get<double>() > last; });
    EXPECT_GT(count["value"].get<double>(), last) << "the model started over";
    EXPECT_TRUE(model->running());
    std::string log = model->stderr_text();
    EXPECT_NE(log.find("lost the gateway"), std::string::npos) << log;

    model->signal(SIGTERM);
    EXPECT_EQ(model->wait(10s), 0) << "a model ends cleanly on SIGTERM";
}

TEST(OpcgateModelProgram, WaitsForAGatewayThatIsNotThereYet) {
    int port = 0;
    {
        // The listener is closed when the block ends, which leaves a port with nothing listening
        // on it.
        net::Descriptor probe = net::listen_tcp("127.0.0.1", 0);
        port = net::local_port(probe.get());
    }
    auto model = start_model("SISO", port, "T1");
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(model->running()) << exit_text(*model);
    std::string log = model->stderr_text();
    // One stderr line in 2.5 s: the model reports the missing gateway once and keeps retrying
    // quietly.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1)
        << "one line, then quiet retries: " << log;
    EXPECT_NE(log.find("cannot reach the gateway at 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << log;

    // A gateway started later on that port must get the waiting model.
    Gateway gateway("100", port);
    OpcClient client(gateway.endpoint());
    client.wait_for_group("T1");
    wait_steps(client, 5);
}

// A model whose step fails: one line per distinct error and second, the values written before
// the failure stay, and the cycle goes on.
TEST(OpcgateStepFailure, FailingStepsAreReportedSparinglyAndTheCycleGoesOn) {
    Gateway gateway("0");
    auto model = std::make_unique<ChildProcess>(std::vector<std::string>{
        FAULTY_MODEL_PATH, "--port", std::to_string(gateway.model_port()), "--group", "F1"});
    OpcClient client(gateway.endpoint());
    client.wait_for_group("F1");
    wait_steps(client, 10, "F1");

    // FAIL = 1 makes each step fail after BEFORE is written, so BEFORE keeps advancing while AFTER
    // stays where it was.
    ASSERT_EQ(client.write(node_of("F1", "FAIL"), 1), "Good");
    auto failing_since = std::chrono::steady_clock::now();
    json values;
    for (int i = 0; i < 100; ++i) {
        values = client.read(nodes_of("F1", {"BEFORE", "AFTER"}));
        // A gap of more than 1000 steps shows the cycle carrying on through the failures; the loop
        // gives it up to 100 reads, 20 ms apart.
        if (values[0]["value"].get<double>() > values[1]["value"].get<double>() + 1000) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(values[0]["value"].get<double>(), values[1]["value"].get<double>() + 1000)
        << "BEFORE, written ahead of the failure, must keep advancing";
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(client.write(node_of("F1", "FAIL"), 0), "Good");
    // seconds measures how long the steps have been failing, the bound for the number of report
    // lines.
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - failing_since).count();
    // AFTER reaching BEFORE's earlier value shows the steps completing again.
    client.wait_for(node_of("F1", "AFTER"), [&](const json& v) {
        return v["value"].get<double>() >= values[0]["value"].get<double>();
    });

    std::string log = model->stderr_text();
    std::size_t lines = 0;
    for (std::size_t at = log.find("step failed"); at != std::string::npos;
         at = log.find("step failed", at + 1)) {
        ++lines;
    }
    EXPECT_GE(lines, 1u) << log;
    // At most one line per second plus two: 3.1 s of failures allow up to 5 lines.
    EXPECT_LE(static_cast<double>(lines), seconds + 2) << log;
    EXPECT_NE(log.find("NO_SUCH_TAG"), std::string::npos) << "the line names the error: " << log;
}

TEST(OpcgateModelProgram, CommandLine) {
    // Nothing may connect before the command line has been accepted.
    net::Descriptor listener = net::listen_tcp("127.0.0.1", 0);
    std::string port = std::to_string(net::local_port(listener.get()));
    struct Case {
        std::vector<std::string> arguments;
        bool success;
        std::vector<std::string> output;
    };
    const std::vector<Case> cases = {
        {{"--help"}, true, {"--port", "OPC RPC server port", "--group", "OPC group tag", "S1"}},
        {{"--port", port, "--bogus"}, false, {"--bogus", "--port", "--group"}},
        {{"--port", "abc"}, false, {"abc", "--port", "--group"}},
        {{"--port", "12.5"}, false, {"--port"}},
        {{"--port", "70000", "--group", "T9"}, false, {"--port"}},
        {{"--group"}, false, {"--group"}},
        {{"extra", "--port", port}, false, {"extra"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {program_path("SISO")};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        ChildProcess program(argv);
        std::string out;
        // Reading stops at the first timeout or at end of file on stdout.
        while (auto line = program.read_line(10s)) {
            out += *line + "\n";
        }
        auto status = program.wait(10s);
        std::string all = out + program.stderr_text();
        std::string shown = "SISO " + ::testing::PrintToString(c.arguments) + ":\n" + all;
        ASSERT_TRUE(status.has_value()) << shown;
        EXPECT_EQ(*status == 0, c.success) << shown;
        for (const auto& text : c.output) {
            EXPECT_NE(all.find(text), std::string::npos)
                << "missing \"" << text << "\" in " << shown;
        }
    }
    // No case, not even one that names the open port alongside a bad argument, may have reached
    // the listener.
    EXPECT_FALSE(net::accept(listener.get(), net::Mode::nonblocking)) << "a model connected anyway";
}

TEST(OpcgateModelProgram, ModelThatFailsToBuildEndsFirstWithOneLine) {
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{}, {"--help"}, {"--bogus"}}) {
        std::vector<std::string> argv = {FAULTY_MODEL_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // E2E_BROKEN_MODEL makes building the model fail; with no arguments, with --help and with
        // --bogus alike, that failure must come first and be the only output.
        ChildProcess program(argv, {"E2E_BROKEN_MODEL=1"});
        // read_line returns nothing either on a 10 s timeout or when the program closes stdout by
        // exiting.
        EXPECT_FALSE(program.read_line(10s)) << "printed on stdout";
        auto status = program.wait(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(*status, 0);
        std::string log = program.stderr_text();
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_NE(log.find("den_s of CV1/MV1"), std::string::npos) << log;
    }
}

TEST(OpcgateProgram, BusyPortIsAClearErrorAndSignalsEndItCleanly) {
    net::Descriptor taken = net::listen_tcp("127.0.0.1", 0);
    std::string port = std::to_string(net::local_port(taken.get()));
    // The listener holding the port makes opcgate's model port busy; the error line must name the
    // address.
    ChildProcess busy({program_path("opcgate"), "--opcua-port", "0", "--model-port", port});
    auto status = busy.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(busy.stderr_text().find("127.0.0.1:" + port), std::string::npos)
        << busy.stderr_text();

    // Each of SIGINT and SIGTERM must end a fresh gateway with status 0.
    for (int signal : {SIGINT, SIGTERM}) {
        Gateway gateway("1");
        gateway.process().signal(signal);
        EXPECT_EQ(gateway.process().wait(10s), 0) << exit_text(gateway.process());
    }
}

// Every other model program, all at once under groups of their own names: each group appears
// with its RunCount, and every RunCount advances.
TEST(OpcgateOtherModelPrograms, PublishTheirGroupsAndStep) {
    const std::vector<std::string> programs = {"plant_integrating", "fractionator", "plant_coupled",
                                               "plant_scheduled", "plant_feedforward"};
    Gateway gateway("0");
    std::vector<std::pair<std::string, std::unique_ptr<ChildProcess>>> models;
    for (const auto& program : programs)
        models.emplace_back(program, start_model(program, gateway.model_port(), program));
    OpcClient client(gateway.endpoint());
    for (auto& [group, model] : models) {
        client.wait_for_group(group);
        json refs = client.browse("ns=2;s=" + group);
        bool has_run_count = false;
        for (const auto& ref : refs) {
            has_run_count = has_run_count || ref["node"] == node_of(group, "RunCount");
        }
        EXPECT_TRUE(has_run_count) << group << ": " << refs.dump();
        // Twenty steps per group show that every model advances, and running shows that none has
        // exited.
        wait_steps(client, 20, group);
        EXPECT_TRUE(model->running()) << group << " " << exit_text(*model);
    }
}

}  // namespace
