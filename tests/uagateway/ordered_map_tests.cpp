// The worker's maps pair keys with handles and values by position, so a replaced value must keep
// its key's first position.
#include <gtest/gtest.h>

#include "uagateway/ordered_map.hpp"

namespace uagateway {
namespace {

TEST(OrderedMap, ReplacingAValueKeepsTheKeysFirstPosition) {
    OrderedMap<int> map;
    map.set("2:B", 1);
    map.set("2:A", 2);
    map.set("2:B", 3);  // a second item with the same node id: the later record, first place
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.key_at(0), "2:B");
    EXPECT_EQ(map.value_at(0), 3);
    EXPECT_EQ(map.key_at(1), "2:A");
    EXPECT_EQ(*map.find("2:A"), 2);
    EXPECT_EQ(map.find("2:C"), nullptr);
}

}  // namespace
}  // namespace uagateway
