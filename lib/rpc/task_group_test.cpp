/*
 * Checks that the idle hook runs once for each return to zero, not for each task that ends.
 */
#include "rpc/task_group.h"

#include <gtest/gtest.h>

namespace rpc {
namespace {

TEST(TaskGroup, RunsItsIdleHookEachTimeTheLastTaskEnds) {
  int idle = 0;
  const std::shared_ptr<TaskGroup> group = TaskGroup::Create([&] { ++idle; });
  ASSERT_TRUE(group);
  {
    TaskGroup::Token first = TaskGroup::Enter(group);
    TaskGroup::Token second = TaskGroup::Enter(group);
    // The assignment releases the old mark: the count drops from 2 to 1, so no hook.
    first = TaskGroup::Token();
    EXPECT_EQ(idle, 0) << "a task still runs";
  }
  EXPECT_EQ(idle, 1);
  { const TaskGroup::Token again = TaskGroup::Enter(group); }
  EXPECT_EQ(idle, 2);
  group->Wait();  // returns at once: nothing runs
}

}  // namespace
}  // namespace rpc
