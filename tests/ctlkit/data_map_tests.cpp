#include <gtest/gtest.h>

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

}  // namespace
