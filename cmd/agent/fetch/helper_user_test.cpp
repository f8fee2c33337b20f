/*
 * Runs HelperIdentity on passwd files written to a temporary directory and checks the user and
 * group it returns, or its error text. The table holds the lookups that succeed; the refusals come
 * after it, with the missing file, which is no error.
 */
#include "agent/fetch/helper_user.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

TEST(HelperIdentity, ThePackagesUserOrNobodyNeverRoot) {
  TempDir dir;
  const std::string others = "root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
  struct Case {
    const char* what;
    std::string passwd;
    uid_t uid;
    gid_t gid;
  };
  // The 70000-byte field takes five doublings of the 4096-byte first buffer, to 131072, before the
  // entry behind it is found.
  for (const Case& c : {
           Case{"the package's user", others + "_tessald-fetch:x:998:997::/nonexistent:/usr/sbin/nologin\n", 998, 997},
           Case{"no such user", others, kNobody, kNogroup},
           // Longer than any first guess at a line's size, before the package's user.
           Case{"after a long line", others + "big:x:1000:1000:" + std::string(70000, 'g') + ":/home/big:/bin/sh\n" +
                                          "_tessald-fetch:x:998:997::/nonexistent:/usr/sbin/nologin\n",
                998, 997},
           Case{"a longer name that starts alike", others + "_tessald-fetcher:x:990:990::/:/bin/false\n", kNobody,
                kNogroup},
       }) {
    SCOPED_TRACE(c.what);
    auto identity = HelperIdentity(WriteFile(dir / "passwd", c.passwd));
    ASSERT_TRUE(identity) << identity.error().text;
    EXPECT_EQ(identity->uid, c.uid);
    EXPECT_EQ(identity->gid, c.gid);
  }
  // The buffer stops doubling at 1048576 bytes, too little for this line, so the search ends in an
  // error, not in nobody.
  const std::string huge = WriteFile(dir / "passwd", others + "big:x:1000:1000:" + std::string(2 << 20, 'g') + "::\n");
  auto refused = HelperIdentity(huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "read " + huge + ": a line longer than 1048576 bytes");
  auto unreadable = HelperIdentity(dir / "missing");
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->uid, kNobody);
  // Each entry has just one id of 0, so either alone must be refused; root's own line is passed
  // over because names are compared first.
  for (const char* entry : {"_tessald-fetch:x:0:997::/:/bin/false\n", "_tessald-fetch:x:998:0::/:/bin/false\n"}) {
    SCOPED_TRACE(entry);
    const std::string passwd = WriteFile(dir / "passwd", others + entry);
    auto identity = HelperIdentity(passwd);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().text, "user _tessald-fetch in " + passwd + " has user or group 0");
  }
}

}  // namespace
}  // namespace agent
