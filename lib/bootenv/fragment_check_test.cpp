/*
 * Lays out a directory for each case, with or without the fragment and grub.cfg, and compares the
 * reason FragmentNotReached gives with the expected text. An empty expected text stands for no
 * reason, which covers both a config that names the fragment and one that is absent.
 */
#include "bootenv/fragment_check.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace bootenv {
namespace {

TEST(FragmentNotReached, SaysWhyGrubWouldNotSourceTheFragment) {
  struct Case {
    const char* name;
    bool fragment;       // tessald/fallback.cfg beside grubenv
    const char* config;  // grub.cfg beside grubenv; nullptr: none there
    std::string why;     // empty: no reason seen
  };
  const Case cases[] = {
      {"generated, with 06_tessald", true,
       "### BEGIN /etc/grub.d/00_header ###\nsource \"${prefix}/tessald/fallback.cfg\"\n", ""},
      {"written by hand, sourcing it", true, "source ($esp)/tessald/fallback.cfg\n", ""},
      {"no grub.cfg beside grubenv: cannot tell", true, nullptr, ""},
      {"generated, without it", true, "### BEGIN /etc/grub.d/00_header ###\nload_env\n",
       "trial boots are off: DIR/grub.cfg does not source tessald/fallback.cfg (run update-grub)"},
      {"written by hand, without it", true, "menuentry A {}\n",
       "trial boots are off: DIR/grub.cfg does not source tessald/fallback.cfg (see tessald's README)"},
      {"no fragment", false, "source ($esp)/tessald/fallback.cfg\n",
       "trial boots are off: no fragment at DIR/tessald/fallback.cfg (reinstall tessald)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The last case leaves the fragment out although its config names it: the missing file is
    // reported because it is looked for first.
    if (c.fragment) {
      ::mkdir((dir / "tessald").c_str(), 0755);
      WriteFile(dir / "tessald/fallback.cfg", "# the fragment\n");
    }
    if (c.config != nullptr) WriteFile(dir / "grub.cfg", c.config);
    std::string want = c.why;
    // The directory's name is known only once TempDir has made it, so the table writes DIR and the
    // real path goes in here.
    for (size_t at = want.find("DIR"); at != std::string::npos; at = want.find("DIR")) want.replace(at, 3, dir.path().string());
    // No grubenv file is created, as only the directory part of its path is used.
    EXPECT_EQ(FragmentNotReached(dir / "grubenv").value_or(""), want);
  }
}

}  // namespace
}  // namespace bootenv
