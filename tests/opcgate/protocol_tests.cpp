// The model protocol: what one end encodes the other decodes unchanged, and every kind of bad
// line is refused with a reason instead of being half understood.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ctlkit/gate_protocol.hpp"

namespace gate = ctlkit::gate;

namespace {

template <class T>
T round_trip(const gate::Message& message, int version = gate::protocol_version) {
    std::string line = gate::encode(message, version);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one message, one line";
    line.pop_back();
    gate::Message decoded = gate::decode(line);
    EXPECT_TRUE(std::holds_alternative<T>(decoded)) << line;
    return std::get<T>(decoded);
}

TEST(OpcgateProtocol, RegisterKeepsTagOrderAndExactValues) {
    gate::Register sent{"T1",
                        0.25,
                        {"MV1", "CV1", "RunCount", "A_B"},
                        {29, 0.1 + 0.2, -0.0, 1e308},
                        std::vector<std::string>{"A_B", "MV1"}};
    auto received = round_trip<gate::Register>(sent);
    EXPECT_EQ(received.group, "T1");
    EXPECT_EQ(received.sampling_time, 0.25);
    EXPECT_EQ(received.tags, sent.tags);
    EXPECT_EQ(received.writable, sent.writable);
    ASSERT_EQ(received.values.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(received.values[i], sent.values[i]) << "value " << i << " lost bits";
    }
    EXPECT_TRUE(std::signbit(received.values[2]));
}

TEST(OpcgateProtocol, RegistrationSpeaksTheVersionOfItsWritableList) {
    gate::Register all_writable{"T1", 1.0, {"MV1", "CV1"}, {29, 31}, std::nullopt};
    std::string line = gate::encode(all_writable, 1);
    EXPECT_NE(line.find(R"("v":1)"), std::string::npos) << line;
    EXPECT_EQ(line.find("writable"), std::string::npos) << line;
    auto received = round_trip<gate::Register>(all_writable, 1);
    EXPECT_FALSE(received.writable) << "a version 1 model leaves every tag writable";
    EXPECT_EQ(gate::version_of(received), 1);

    gate::Register none_writable{"T1", 1.0, {"CV1"}, {31}, std::vector<std::string>{}};
    auto declared = round_trip<gate::Register>(none_writable);
    ASSERT_TRUE(declared.writable) << "an empty list is a declaration: nothing is writable";
    EXPECT_TRUE(declared.writable->empty());
    EXPECT_EQ(gate::version_of(declared), gate::protocol_version);

    // A model of version 2 declares its writable tags but knows nothing of states.
    gate::Register older = none_writable;
    older.version = 2;
    EXPECT_NE(gate::encode(older, 2).find(R"("v":2)"), std::string::npos);
    EXPECT_EQ(gate::version_of(round_trip<gate::Register>(older, 2)), 2);

    EXPECT_THROW(gate::encode(all_writable, 2), std::invalid_argument);
    EXPECT_THROW(gate::encode(none_writable, 1), std::invalid_argument);
    EXPECT_THROW(gate::encode(older, 3), std::invalid_argument);
    EXPECT_THROW(gate::encode(gate::Step{}, gate::protocol_version + 1), std::invalid_argument);
}

// The state travels as the JSON object the model made, unchanged; the state messages exist from
// version 3 on only.
TEST(OpcgateProtocol, StateMessagesCarryTheStateUnchanged) {
    const nlohmann::json state = {
        {"program", "SISO"},
        {"format", 1},
        {"parts",
         {{"simulink", {{"task_count", 400}, {"data", {{"values", "7ff8000000000000"}}}}}}}};
    EXPECT_TRUE(
        std::holds_alternative<gate::SaveState>(gate::decode(R"({"v":3,"type":"save_state"})")));
    auto saved = round_trip<gate::SavedState>(gate::SavedState{400, state});
    EXPECT_EQ(saved.count, 400);
    EXPECT_EQ(saved.state, state);
    EXPECT_EQ(round_trip<gate::LoadState>(gate::LoadState{state}).state, state);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto loaded = round_trip<gate::LoadedState>(gate::LoadedState{400, {31.5, nan}});
    EXPECT_EQ(loaded.count, 400);
    ASSERT_EQ(loaded.values.size(), 2u);
    EXPECT_EQ(loaded.values[0], 31.5);
    EXPECT_TRUE(std::isnan(loaded.values[1]));
    EXPECT_EQ(round_trip<gate::StateFailed>(gate::StateFailed{"the state is one of SISO"}).message,
              "the state is one of SISO");

    for (const gate::Message& message :
         {gate::Message{gate::SaveState{}}, gate::Message{gate::LoadState{state}},
          gate::Message{gate::StateFailed{"no"}}}) {
        EXPECT_THROW(gate::encode(message, 2), std::invalid_argument) << gate::type_name(message);
    }
}

TEST(OpcgateProtocol, EveryMessageDecodesInBothVersions) {
    for (const char* line : {R"({"v":1,"type":"step","writes":{"MV1":30}})",
                             R"({"v":2,"type":"step","writes":{"MV1":30}})"}) {
        auto step = std::get<gate::Step>(gate::decode(line));
        ASSERT_EQ(step.writes.size(), 1u) << line;
        EXPECT_EQ(step.writes[0].second, 30.0);
    }
    EXPECT_EQ(round_trip<gate::Registered>(gate::Registered{"T1"}, 1).group, "T1");
}

TEST(OpcgateProtocol, NonFiniteValuesSurvive) {
    const double inf = std::numeric_limits<double>::infinity();
    auto received = round_trip<gate::Data>(
        gate::Data{7, {std::numeric_limits<double>::quiet_NaN(), inf, -inf, 5e-324}});
    EXPECT_EQ(received.count, 7);
    EXPECT_TRUE(std::isnan(received.values[0]));
    EXPECT_EQ(received.values[1], inf);
    EXPECT_EQ(received.values[2], -inf);
    EXPECT_EQ(received.values[3], 5e-324);
}

TEST(OpcgateProtocol, StepCarriesWrites) {
    auto received = round_trip<gate::Step>(gate::Step{{{"OPEN_MV1", 30.0}, {"SP1", 31.5}}});
    ASSERT_EQ(received.writes.size(), 2u);
    EXPECT_EQ(received.writes[0], (std::pair<std::string, double>{"OPEN_MV1", 30.0}));
    EXPECT_EQ(received.writes[1], (std::pair<std::string, double>{"SP1", 31.5}));
    EXPECT_TRUE(round_trip<gate::Step>(gate::Step{}).writes.empty());
}

TEST(OpcgateProtocol, RegisteredAndRefused) {
    EXPECT_EQ(round_trip<gate::Registered>(gate::Registered{"LPV1"}).group, "LPV1");
    EXPECT_EQ(round_trip<gate::Refused>(gate::Refused{"group T1 is \"taken\""}).message,
              "group T1 is \"taken\"");
}

TEST(OpcgateProtocol, BadLinesAreRefusedWithAReason) {
    struct Case {
        const char* line;
        const char* reason;
    };
    const Case cases[] = {
        {"hello", "not valid JSON"},
        {"[1,2]", "not a JSON object"},
        {R"({"type":"step","writes":{}})", "protocol version"},
        {R"({"v":4,"type":"step","writes":{}})", "protocol version"},
        {R"({"v":0,"type":"step","writes":{}})", "protocol version"},
        {R"({"v":"1","type":"step","writes":{}})", "protocol version"},
        {R"({"v":1,"type":"dance"})", "unknown message type"},
        {R"({"v":1})", "missing field \"type\""},
        {R"({"v":1,"type":"step"})", "missing field \"writes\""},
        {R"({"v":1,"type":"step","writes":{"MV1":"thirty"}})", "not a number"},
        {R"({"v":1,"type":"step","writes":[]})", "wrong type"},
        {R"({"v":1,"type":"data","count":1.5,"values":[]})", "wrong type"},
        {R"({"v":1,"type":"data","count":1,"values":[true]})", "not a number"},
        {R"({"v":1,"type":"register","group":"","sampling_time":1,"tags":[],"values":[]})",
         "group name is empty"},
        {R"({"v":1,"type":"register","group":"T1","sampling_time":0,"tags":[],"values":[]})",
         "sampling time"},
        {R"({"v":1,"type":"register","group":"T1","tags":[],"values":[]})", "sampling_time"},
        {R"({"v":1,"type":"register","group":"T1","sampling_time":1,"tags":["A","A"],"values":[1,2]})",
         "listed twice"},
        {R"({"v":1,"type":"register","group":"T1","sampling_time":1,"tags":["A"],"values":[]})",
         "numbers of tags and values differ"},
        {R"({"v":1,"type":"register","group":"T1","sampling_time":1,"tags":[""],"values":[1]})",
         "tag name"},
        {R"({"v":2,"type":"register","group":"T1","sampling_time":1,"tags":["A"],"values":[1]})",
         "missing field \"writable\""},
        {R"({"v":2,"type":"register","group":"T1","sampling_time":1,"tags":["A"],"values":[1],"writable":"A"})",
         "field \"writable\" has the wrong type"},
        {R"({"v":2,"type":"register","group":"T1","sampling_time":1,"tags":["A"],"values":[1],"writable":["B"]})",
         "writable tag B is not one of \"tags\""},
        {R"({"v":2,"type":"register","group":"T1","sampling_time":1,"tags":["A"],"values":[1],"writable":["A","A"]})",
         "tag A is listed twice in \"writable\""},
        {R"({"v":2,"type":"register","group":"T1","sampling_time":1,"tags":["A"],"values":[1],"writable":[1]})",
         "tag name in \"writable\""},
        {R"({"v":1,"type":"register","group":"T1","sampling_time":1,"tags":["A"],"values":[1],"writable":["A"]})",
         "needs protocol version 2"},
        {R"({"v":2,"type":"save_state"})", "\"save_state\" needs protocol version 3"},
        {R"({"v":2,"type":"loaded_state","count":1,"values":[]})", "needs protocol version 3"},
        {R"({"v":3,"type":"load_state"})", "missing field \"state\""},
        {R"({"v":3,"type":"load_state","state":[1]})", "field \"state\" has the wrong type"},
        {R"({"v":3,"type":"saved_state","state":{}})", "missing field \"count\""},
        {R"({"v":3,"type":"state_failed"})", "missing field \"message\""},
    };
    for (const Case& c : cases) {
        try {
            gate::decode(c.line);
            ADD_FAILURE() << "accepted: " << c.line;
        } catch (const gate::ProtocolError& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos)
                << c.line << " -> " << error.what();
        }
    }
}

TEST(OpcgateProtocol, LineBufferSplitsAcrossReads) {
    gate::LineBuffer buffer;
    buffer.append("ab", 2);
    EXPECT_FALSE(buffer.next_line());
    buffer.append("c\nde\n\nf", 7);
    EXPECT_EQ(buffer.next_line(), "abc");
    EXPECT_EQ(buffer.next_line(), "de");
    EXPECT_EQ(buffer.next_line(), "");
    EXPECT_FALSE(buffer.next_line());
    buffer.append("g\n", 2);
    EXPECT_EQ(buffer.next_line(), "fg");
}

TEST(OpcgateProtocol, LineBufferRefusesOversizedLines) {
    gate::LineBuffer buffer;
    std::string chunk(64 * 1024, 'x');
    bool refused = false;
    // Fed without a newline, the line is refused as soon as it passes the limit.
    for (std::size_t fed = 0; fed <= gate::max_message_bytes + chunk.size() && !refused;
         fed += chunk.size()) {
        buffer.append(chunk.data(), chunk.size());
        try {
            buffer.next_line();
        } catch (const gate::ProtocolError&) {
            refused = true;
        }
    }
    EXPECT_TRUE(refused);

    gate::LineBuffer exact;
    std::string longest(gate::max_message_bytes, 'y');
    longest.push_back('\n');
    exact.append(longest.data(), longest.size());
    EXPECT_EQ(exact.next_line()->size(), gate::max_message_bytes);
}

TEST(OpcgateProtocol, LineBufferReassemblesALongStreamInOddChunks) {
    std::string stream;
    for (int i = 0; i < 20000; ++i) {
        stream += "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 50), '.');
        stream += '\n';
    }
    gate::LineBuffer buffer;
    int next = 0;
    for (std::size_t at = 0; at < stream.size(); at += 37) {
        buffer.append(stream.data() + at, std::min<std::size_t>(37, stream.size() - at));
        while (auto line = buffer.next_line()) {
            ASSERT_EQ(*line, "line " + std::to_string(next) +
                                 std::string(static_cast<std::size_t>(next % 50), '.'));
            ++next;
        }
    }
    EXPECT_EQ(next, 20000);
}

}  // namespace
