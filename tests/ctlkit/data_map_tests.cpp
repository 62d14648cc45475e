#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ctlkit/data_map.hpp"
#include "ctlkit/simulink.hpp"

namespace {

TEST(DataMap, KeepsInsertionOrderAndOverwritesInPlace) {
    ctlkit::DataMap map{{"MV1", 29}, {"CV1", 31}};
    map.set("DV1", 33);
    map.set("MV1", 30);
    EXPECT_EQ(map.tags(), (std::vector<std::string>{"MV1", "CV1", "DV1"}));
    EXPECT_EQ(map.at("MV1"), 30);
    map.at("CV1") = 32;
    EXPECT_EQ(map.value_at(1), 32);
    EXPECT_EQ(map.key_at(2), "DV1");
    EXPECT_EQ(map.index_of("DV1"), 2u);
    EXPECT_FALSE(map.index_of("SP1").has_value());
}

TEST(DataMap, MissingTagNamesTheTag) {
    ctlkit::DataMap map{{"MV1", 29}};
    const ctlkit::DataMap& read_only = map;
    try {
        (void)read_only.at("PID_KP");
        FAIL() << "no exception";
    } catch (const ctlkit::MissingTag& error) {
        EXPECT_EQ(error.tag(), "PID_KP");
        EXPECT_NE(std::string(error.what()).find("PID_KP"), std::string::npos);
    }
    EXPECT_THROW(map.at("CV9") = 1.0, ctlkit::MissingTag);
}

TEST(DataMap, MergeUpdatesAndAppendsInOtherOrder) {
    ctlkit::DataMap map{{"A", 1}, {"B", 2}};
    map.merge(ctlkit::DataMap{{"C", 3}, {"A", 10}});
    EXPECT_EQ(map.tags(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(map.at("A"), 10);
    // Equality ignores order, as for two dicts.
    EXPECT_EQ(map, (ctlkit::DataMap{{"C", 3}, {"B", 2}, {"A", 10}}));
    EXPECT_NE(map, (ctlkit::DataMap{{"C", 3}, {"B", 2}, {"A", 11}}));
    EXPECT_NE(map, (ctlkit::DataMap{{"C", 3}, {"B", 2}}));
}

class CountingModel : public ctlkit::Simulink {
  public:
    CountingModel() : Simulink(ctlkit::DataMap{{"RunCount", 0}}, 2.5) {}
    const ctlkit::DataMap* seen = nullptr;

  protected:
    void task() override {
        seen = &get_data();
        get_data().set("RunCount", static_cast<double>(get_task_count()));
    }
};

TEST(Simulink, FirstStepSeesCountOneAndTheSameLiveMap) {
    CountingModel model;
    EXPECT_EQ(model.get_sampling_time(), 2.5);
    EXPECT_EQ(model.get_task_count(), 0);
    model.step();
    EXPECT_EQ(model.get_data().at("RunCount"), 1);
    const ctlkit::DataMap* first = model.seen;
    model.step();
    EXPECT_EQ(model.get_data().at("RunCount"), 2);
    EXPECT_EQ(model.seen, first);
    EXPECT_EQ(model.seen, &model.get_data());
    model.set_task_count(99999);
    model.step();
    EXPECT_EQ(model.get_task_count(), 100000);
}

// Declares SP writable and computes PV from it.
class SetPointModel : public ctlkit::Simulink {
  public:
    explicit SetPointModel(std::vector<std::string> writable = {"SP"})
        : Simulink(ctlkit::DataMap{{"SP", 1.0}, {"PV", 0.0}}, 1.0) {
        set_writable_tags(std::move(writable));
    }

  protected:
    void task() override { get_data().set("PV", 2 * get_data().at("SP")); }
};

TEST(Simulink, WritesThatWouldPoisonTheModelAreRefusedAndTheValueStays) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string tag;
        double value;
        const char* line;
    };
    const Case cases[] = {
        {"SP", std::numeric_limits<double>::quiet_NaN(),
         "refused write of nan to SP: not a finite number"},
        {"SP", inf, "refused write of inf to SP: not a finite number"},
        {"SP", -inf, "refused write of -inf to SP: not a finite number"},
        {"PV", 5.0, "refused write of 5 to PV: the model computes this tag"},
        {"NOPE", 5.0, "refused write of 5 to NOPE: the model has no such tag"},
    };
    for (const Case& c : cases) {
        SetPointModel model;
        auto refused = model.merge_writes({{c.tag, c.value}});
        ASSERT_EQ(refused.size(), 1u) << c.line;
        EXPECT_EQ(refused[0], c.line);
        model.step();
        EXPECT_EQ(model.get_data().at("SP"), 1.0) << c.line;
        EXPECT_EQ(model.get_data().at("PV"), 2.0) << c.line;
        EXPECT_EQ(model.get_data().size(), 2u) << "a refused tag is not added: " << c.line;
    }

    SetPointModel model;
    EXPECT_TRUE(model.merge_writes({{"SP", inf}, {"SP", 4.0}}).size() == 1);
    model.step();
    EXPECT_EQ(model.get_data().at("PV"), 8.0) << "the finite write beside the refused one lands";
}

TEST(Simulink, WritableTagsAreDeclaredOnceAndExist) {
    EXPECT_EQ(SetPointModel().get_writable_tags(), std::vector<std::string>{"SP"});
    EXPECT_EQ(CountingModel().get_writable_tags(), std::vector<std::string>{"RunCount"})
        << "a model that declares nothing leaves every tag writable";
    EXPECT_THROW(SetPointModel({"SP", "SP"}), std::invalid_argument);
    try {
        SetPointModel({"SP", "MV9"});
        ADD_FAILURE() << "an unknown writable tag was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("MV9"), std::string::npos) << error.what();
    }
}

}  // namespace
