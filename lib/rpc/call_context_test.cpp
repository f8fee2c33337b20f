#include "rpc/call_context.h"

#include <utility>

#include <gtest/gtest.h>

namespace rpc {
namespace {

TEST(CallContext, EveryCopyAndWhatAMoveLeftBehindSharesTheCancellation) {
  const auto deadline = CallContext::Clock::now();
  CallContext original(deadline);
  CallContext copied = original;
  CallContext moved = std::move(original);
  CallContext assigned;
  assigned = std::move(copied);

  // The moved-from ones are still whole contexts: reading them must not crash.
  for (const CallContext* context : {&original, &copied, &moved, &assigned}) {
    EXPECT_FALSE(context->cancelled());
    EXPECT_EQ(context->deadline(), deadline);
  }
  moved.Cancel();
  for (const CallContext* context : {&original, &copied, &moved, &assigned}) EXPECT_TRUE(context->cancelled());
}

}  // namespace
}  // namespace rpc
