/*
 * Literal input and output pairs fix the folding rules in one table and the joining rules in three
 * direct calls.
 */
#include "base/path.h"

#include <gtest/gtest.h>

TEST(CleanPath, FoldsLexically) {
  struct Case { const char* in; const char* want; };
  const Case cases[] = {
      {"", "."}, {"/", "/"}, {"//run//tessald/", "/run/tessald"}, {"/run/./tessald", "/run/tessald"},
      {"/run/x/../tessald", "/run/tessald"}, {"/../run", "/run"}, {"a/../..", ".."}, {"./a", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::CleanPath(c.in), c.want);
  }
}

TEST(JoinPath, UsesOneSlash) {
  EXPECT_EQ(base::JoinPath("/run/tessald", "tessald.sock"), "/run/tessald/tessald.sock");
  EXPECT_EQ(base::JoinPath("/run/tessald/", "tessald.sock"), "/run/tessald/tessald.sock");
  // The name's ".." cancels the relative directory: "run/../x.sock" folds to "x.sock".
  EXPECT_EQ(base::JoinPath("run", "../x.sock"), "x.sock");
}
