#include "agent/delta/plan.h"

#include <unordered_map>

namespace delta {
namespace {

enum class Kind { kInPlace, kRunning, kIdle, kFetch, kRepeat };

// What becomes of one block of the image. `source` is a block number: of the running slot, of the
// idle slot, or of the image (a repeat of an earlier fetched block).
struct Step {
  Kind kind = Kind::kFetch;
  std::uint64_t source = 0;
};

template <typename Copies>
void AppendMerged(Copies& copies, const Copy& copy) {
  if (!copies.empty()) {
    Copy& last = copies.back();
    if (last.slot == copy.slot && last.from + last.length == copy.from && last.to + last.length == copy.to) {
      last.length += copy.length;
      return;
    }
  }
  copies.push_back(copy);
}

}  // namespace

std::expected<Plan, base::Error> MakePlan(const blockindex::BlockIndex& index, const SlotHashes& running,
                                          const SlotHashes& idle) {
  if (running.block_size != index.block_size || idle.block_size != index.block_size) {
    return base::Fail("the slots were read in blocks of " + std::to_string(running.block_size) + " and " +
                      std::to_string(idle.block_size) + " bytes, the index has blocks of " +
                      std::to_string(index.block_size));
  }
  if (index.image_size > idle.slot_size) {
    return base::Fail("the image (" + std::to_string(index.image_size) + " bytes) is larger than the idle slot (" +
                      std::to_string(idle.slot_size) + " bytes)");
  }
  const std::uint64_t count = index.blocks.size();
  const std::uint64_t block_size = index.block_size;
  const auto is_tail = [&](std::uint64_t i) { return index.BlockLength(i) != block_size; };

  // Blocks already where the image wants them are never written, so they are safe sources.
  std::vector<Step> steps(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const bool in_place = is_tail(i) ? idle.tail == index.blocks[i]
                                     : i < idle.blocks.size() && idle.blocks[i] == index.blocks[i];
    if (in_place) steps[i].kind = Kind::kInPlace;
  }
  const auto written = [&](std::uint64_t idle_block) {
    return idle_block < count && steps[idle_block].kind != Kind::kInPlace;
  };

  std::unordered_map<digest::Sha256, std::uint64_t, HashKey> on_running;
  for (std::uint64_t j = running.blocks.size(); j-- > 0;) {
    if (running.blocks[j]) on_running[*running.blocks[j]] = j;
  }
  // For each hash, an idle block holding it, one that is never written where there is one.
  std::unordered_map<digest::Sha256, std::uint64_t, HashKey> on_idle;
  for (std::uint64_t j = idle.blocks.size(); j-- > 0;) {
    if (!idle.blocks[j]) continue;
    auto [at, inserted] = on_idle.try_emplace(*idle.blocks[j], j);
    if (!inserted && (written(at->second) || !written(j))) at->second = j;
  }
  std::unordered_map<digest::Sha256, std::uint64_t, HashKey> first_fetched;
  for (std::uint64_t i = 0; i < count; ++i) {
    Step& step = steps[i];
    if (step.kind == Kind::kInPlace) continue;
    const digest::Sha256& hash = index.blocks[i];
    if (is_tail(i)) {
      // A short block is only looked for at its own offset, and the idle slot's copy of that
      // would have been in place.
      step = running.tail == hash ? Step{Kind::kRunning, i} : Step{Kind::kFetch, 0};
    } else if (auto r = on_running.find(hash); r != on_running.end()) {
      step = {Kind::kRunning, r->second};
    } else if (auto d = on_idle.find(hash); d != on_idle.end()) {
      step = {Kind::kIdle, d->second};
    } else if (auto f = first_fetched.find(hash); f != first_fetched.end()) {
      step = {Kind::kRepeat, f->second};
    } else {
      first_fetched.emplace(hash, i);
    }
  }

  // Copies within the idle slot: a block is overwritten only once every copy that reads it has
  // run. A block's pending readers are counted, and a copy runs once nobody waits to read its
  // own block (a topological order of "reads before it is overwritten").
  std::vector<std::uint64_t> readers(count, 0);
  const auto reads_written = [&](std::uint64_t i) { return steps[i].kind == Kind::kIdle && written(steps[i].source); };
  for (std::uint64_t i = 0; i < count; ++i) {
    if (reads_written(i)) ++readers[steps[i].source];
  }
  std::vector<std::uint64_t> ready;
  for (std::uint64_t i = count; i-- > 0;) {
    if (steps[i].kind == Kind::kIdle && readers[i] == 0) ready.push_back(i);
  }
  std::vector<bool> ordered(count, false);
  std::vector<std::uint64_t> order;
  const auto release = [&](std::uint64_t source) {
    if (--readers[source] == 0 && steps[source].kind == Kind::kIdle) ready.push_back(source);
  };
  const auto drain = [&] {
    while (!ready.empty()) {
      const std::uint64_t i = ready.back();
      ready.pop_back();
      ordered[i] = true;
      order.push_back(i);
      if (written(steps[i].source)) release(steps[i].source);
    }
  };
  drain();
  // What is left waits in cycles: each copy reads a block another copy of the cycle overwrites.
  // Fetching one block of a cycle instead opens it into a chain.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (steps[i].kind != Kind::kIdle || ordered[i]) continue;
    const std::uint64_t source = steps[i].source;
    steps[i] = {Kind::kFetch, 0};
    release(source);
    drain();
  }

  Plan plan;
  for (std::uint64_t i : order) {
    plan.copies.push_back({Slot::kIdle, steps[i].source * block_size, i * block_size, block_size});
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t length = index.BlockLength(i);
    const Step& step = steps[i];
    switch (step.kind) {
      case Kind::kInPlace:
        plan.in_place_bytes += length;
        break;
      case Kind::kRunning:
        AppendMerged(plan.copies, {Slot::kRunning, step.source * block_size, i * block_size, length});
        plan.copied_bytes += length;
        break;
      case Kind::kIdle:
        plan.copied_bytes += length;
        break;
      case Kind::kRepeat:
        plan.repeats.push_back({Slot::kIdle, step.source * block_size, i * block_size, length});
        plan.copied_bytes += length;
        break;
      case Kind::kFetch:
        if (!plan.fetches.empty() && plan.fetches.back().offset + plan.fetches.back().length == i * block_size) {
          plan.fetches.back().length += length;
        } else {
          plan.fetches.push_back({i * block_size, length});
        }
        plan.fetched_bytes += length;
        break;
    }
  }
  return plan;
}

}  // namespace delta
