#include "common/ipc/connectionslots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn {
namespace {

// Each step takes (+) or gives back (-) a slot for a uid; 'taken' is whether
// Take granted one, or whether Release freed one. Pools: 4 shared, 2 per uid, 2 reserved for uids 0
// and 7.
struct Step {
    char op;
    uid_t uid;
    bool taken;
};

struct Case {
    std::string name;
    std::vector<Step> steps;
};

TEST(ConnectionSlotsTest, SharesAndReserve) {
    const std::vector<Case> cases = {
        {"one user stops at its share", {{'+', 100, true}, {'+', 100, true}, {'+', 100, false}}},
        {"a share given back can be taken again",
         {{'+', 100, true}, {'+', 100, true}, {'-', 100, true}, {'+', 100, true}}},
        {"users together stop at the shared pool",
         {{'+', 100, true},
          {'+', 100, true},
          {'+', 101, true},
          {'+', 101, true},
          {'+', 102, false}}},
        {"root and the agent's user find slots when the others are full",
         {{'+', 100, true},
          {'+', 100, true},
          {'+', 101, true},
          {'+', 101, true},
          {'+', 0, true},
          {'+', 7, true},
          {'+', 0, false}}},
        {"the reserve is not lent to other users",
         {{'+', 100, true},
          {'+', 101, true},
          {'+', 102, true},
          {'+', 103, true},
          {'+', 104, false}}},
        {"giving back what a uid does not hold frees nothing",
         {{'-', 100, false},
          {'+', 101, true},
          {'+', 101, true},
          {'+', 102, true},
          {'+', 102, true},
          {'+', 103, false},
          {'-', 0, false},
          {'+', 0, true},
          {'+', 0, true},
          {'+', 0, false}}},
    };
    for (const Case& c : cases) {
        CConnectionSlots slots(4, 2, 2, {0, 7});
        size_t held = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            if (step.op == '+') {
                EXPECT_EQ(step.taken, slots.Take(step.uid)) << c.name << ", step " << i;
                held += step.taken ? 1 : 0;
            } else {
                slots.Release(step.uid);
                held -= step.taken ? 1 : 0;
            }
            EXPECT_EQ(held, slots.Held()) << c.name << ", step " << i;
        }
    }
}

}  // namespace
}  // namespace vorn
