#include "agent/delta/plan.h"

#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "blockindex/make_index.h"
#include "support/block_images.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace delta {
namespace {

constexpr std::uint64_t B = 4096;

std::string Spell(const std::string& letters) { return BlockImage(letters, B); }

struct Machine {
  std::string running;
  std::string idle;
  std::string image;
};

// Carries the plan out on copies of the slots in memory, step by step as the daemon will, and
// returns what the idle slot then holds.
std::string Apply(const Plan& plan, const Machine& machine) {
  std::string idle = machine.idle;
  const auto copy = [&](const Copy& step) {
    const std::string& source = step.slot == Slot::kRunning ? machine.running : idle;
    const std::string bytes = source.substr(step.from, step.length);
    EXPECT_EQ(bytes.size(), step.length) << "a copy reads past its slot";
    idle.replace(step.to, step.length, bytes);
  };
  for (const Copy& step : plan.copies) copy(step);
  for (const ByteRange& range : plan.fetches) idle.replace(range.offset, range.length, machine.image.substr(range.offset, range.length));
  for (const Copy& step : plan.repeats) {
    EXPECT_EQ(step.slot, Slot::kIdle);
    copy(step);
  }
  EXPECT_EQ(idle.size(), machine.idle.size()) << "a step wrote past the idle slot";
  return idle;
}

// The plan for `machine`, from the slots' hashes as the daemon reads them (the whole idle slot,
// the running slot until every block not in place was seen, when `stop_early`).
std::expected<Plan, base::Error> PlanFor(const TempDir& dir, const Machine& machine, bool stop_early = false) {
  auto index = blockindex::MakeIndex(WriteFile(dir / "image", machine.image), B);
  if (!index) return std::unexpected(index.error());
  const HashSet wanted = WholeBlockHashes(*index);
  auto idle = HashSlot(WriteFile(dir / "idle", machine.idle), *index, wanted, false);
  if (!idle) return std::unexpected(idle.error());
  auto running = HashSlot(WriteFile(dir / "running", machine.running), *index, wanted, stop_early);
  if (!running) return std::unexpected(running.error());
  return MakePlan(*index, *running, *idle);
}

Copy Running(std::uint64_t from, std::uint64_t to, std::uint64_t length) { return {Slot::kRunning, from, to, length}; }
Copy Idle(std::uint64_t from, std::uint64_t to, std::uint64_t length) { return {Slot::kIdle, from, to, length}; }

TEST(MakePlan, RebuildsTheImageFromTheSlotsAndFetchesTheRest) {
  TempDir dir;
  const std::string tail_d = ShortBlock('D', 100, B);
  struct Case {
    const char* name;
    Machine machine;
    std::uint64_t in_place, copied, fetched;
    std::vector<ByteRange> fetches;
    std::optional<std::vector<Copy>> copies;  // unset: any order that rebuilds the image
    std::size_t repeats = 0;
  };
  const std::vector<Case> cases = {
      {"all in place", {Spell("WXYZ"), Spell("ABCD"), Spell("ABCD")}, 4 * B, 0, 0, {}, std::vector<Copy>{}},
      {"all on the running slot", {Spell("ABCD"), Spell("WXYZ"), Spell("ABCD")}, 0, 4 * B, 0, {},
       std::vector<Copy>{Running(0, 0, 4 * B)}},
      {"none local", {Spell("ABCD"), Spell("EFGH"), Spell("IJKL")}, 0, 0, 4 * B, {{0, 4 * B}}, std::vector<Copy>{}},
      {"adjacent fetched blocks make one range", {Spell("AB"), Spell("QRSTUV"), Spell("AMNBOP")}, 0, 2 * B, 4 * B,
       {{B, 2 * B}, {4 * B, 2 * B}}, std::vector<Copy>{Running(0, 0, B), Running(B, 3 * B, B)}},
      {"blocks moved on the running slot", {Spell("ABCD"), Spell("WXYZ"), Spell("CDAB")}, 0, 4 * B, 0, {},
       std::vector<Copy>{Running(2 * B, 0, 2 * B), Running(0, 2 * B, 2 * B)}},
      // Each block is read before the copy that overwrites it, whichever way the blocks moved.
      {"idle blocks moved toward the start", {Spell("WXYZ"), Spell("PQRS"), Spell("QRSE")}, 0, 3 * B, B, {{3 * B, B}},
       std::vector<Copy>{Idle(B, 0, B), Idle(2 * B, B, B), Idle(3 * B, 2 * B, B)}},
      {"idle blocks moved toward the end", {Spell("WXYZ"), Spell("PQRS"), Spell("EPQR")}, 0, 3 * B, B, {{0, B}},
       std::vector<Copy>{Idle(2 * B, 3 * B, B), Idle(B, 2 * B, B), Idle(0, B, B)}},
      // A cycle cannot be copied in any order; one of its blocks is fetched instead.
      {"two idle blocks swapped", {Spell("WX"), Spell("PQ"), Spell("QP")}, 0, B, B, {{0, B}},
       std::vector<Copy>{Idle(0, B, B)}},
      {"three idle blocks in a cycle", {Spell("WXY"), Spell("PQR"), Spell("QRP")}, 0, 2 * B, B, {{0, B}},
       std::vector<Copy>{Idle(2 * B, B, B), Idle(0, 2 * B, B)}},
      // The running slot is never written, so it is the source whenever it has the block.
      {"a block on both slots", {Spell("WP"), Spell("PQ"), Spell("QP")}, 0, 2 * B, 0, {},
       std::vector<Copy>{Idle(B, 0, B), Running(B, B, B)}},
      {"a repeated block from the running slot", {Spell("ABCD"), Spell("WXYZ"), Spell("AAAA")}, 0, 4 * B, 0, {},
       std::vector<Copy>{Running(0, 0, B), Running(0, B, B), Running(0, 2 * B, B), Running(0, 3 * B, B)}},
      {"a repeated block fetched once", {Spell("ABCD"), Spell("WXYZ"), Spell("MMAM")}, 0, 3 * B, B, {{0, B}},
       std::vector<Copy>{Running(0, 2 * B, B)}, 2},
      {"a repeated idle block that is overwritten", {Spell("WXYZ"), Spell("PQRS"), Spell("SSSS")}, B, 3 * B, 0, {},
       std::nullopt},
      {"the last short block in place", {Spell("WXYZ"), Spell("ABCD"), Spell("ABC") + tail_d}, 3 * B + 100, 0, 0, {},
       std::vector<Copy>{}},
      {"the last short block from the running slot", {Spell("ABCD"), Spell("WXYZ"), Spell("ABC") + tail_d}, 0,
       3 * B + 100, 0, {}, std::vector<Copy>{Running(0, 0, 3 * B + 100)}},
      {"the last short block fetched with its neighbour", {Spell("AB"), Spell("WXYZ"), Spell("ABC") + tail_d}, 0, 2 * B,
       B + 100, {{2 * B, B + 100}}, std::vector<Copy>{Running(0, 0, 2 * B)}},
      {"the last short block elsewhere is not looked for", {Spell("DABC"), Spell("WXYZ"), Spell("ABC") + tail_d}, 0,
       3 * B, 100, {{3 * B, 100}}, std::vector<Copy>{Running(B, 0, 3 * B)}},
      {"an image smaller than the idle slot", {Spell("WX"), Spell("PQRSTU"), Spell("UT")}, 0, 2 * B, 0, {},
       std::vector<Copy>{Idle(5 * B, 0, B), Idle(4 * B, B, B)}},
      {"an image larger than the running slot", {Spell("AB"), Spell("WXCD"), Spell("ABCD")}, 2 * B, 2 * B, 0, {},
       std::vector<Copy>{Running(0, 0, 2 * B)}},
      {"an idle slot with a partial last block", {Spell("WX"), Spell("ABC") + ShortBlock('D', 200, B), Spell("ABC") + tail_d},
       3 * B + 100, 0, 0, {}, std::vector<Copy>{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = PlanFor(dir, c.machine);
    ASSERT_TRUE(plan) << plan.error().text;
    EXPECT_EQ(plan->in_place_bytes, c.in_place);
    EXPECT_EQ(plan->copied_bytes, c.copied);
    EXPECT_EQ(plan->fetched_bytes, c.fetched);
    EXPECT_EQ(plan->fetches, c.fetches);
    if (c.copies) {
      EXPECT_EQ(plan->copies, *c.copies);
    }
    EXPECT_EQ(plan->repeats.size(), c.repeats);
    EXPECT_TRUE(Apply(*plan, c.machine).starts_with(c.machine.image)) << "the idle slot does not hold the image";
  }
}

TEST(MakePlan, RefusesAnImageLargerThanTheIdleSlot) {
  TempDir dir;
  auto plan = PlanFor(dir, {Spell("ABC"), Spell("AB"), Spell("AB") + ShortBlock('C', 1, B)});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text, "the image (8193 bytes) is larger than the idle slot (8192 bytes)");
}

// Slots and images drawn from a few letters, so blocks repeat, move, and form chains and cycles
// on the idle slot: whatever the plan, carrying it out leaves the image on the idle slot, and
// every byte of the image is counted once.
TEST(MakePlan, EveryPlanRebuildsTheImage) {
  TempDir dir;
  std::mt19937 random(36);
  const auto letters = [&](std::size_t most) {
    std::string out(1 + random() % most, ' ');
    for (char& letter : out) letter = static_cast<char>('A' + random() % 6);
    return out;
  };
  for (int round = 0; round < 200; ++round) {
    Machine machine{Spell(letters(8)), Spell(letters(8)), Spell(letters(8))};
    if (random() % 3 == 0) machine.image += ShortBlock(static_cast<char>('A' + random() % 6), 1 + random() % (B - 1), B);
    if (machine.image.size() > machine.idle.size()) machine.idle += Spell(std::string((machine.image.size() - machine.idle.size() + B - 1) / B, 'Z'));
    SCOPED_TRACE(testing::Message() << "round " << round);
    for (bool stop_early : {false, true}) {
      auto plan = PlanFor(dir, machine, stop_early);
      ASSERT_TRUE(plan) << plan.error().text;
      ASSERT_TRUE(Apply(*plan, machine).starts_with(machine.image));
      EXPECT_EQ(plan->in_place_bytes + plan->copied_bytes + plan->fetched_bytes, machine.image.size());
    }
  }
}

}  // namespace
}  // namespace delta
