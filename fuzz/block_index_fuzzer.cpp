// Reads arbitrary bytes as the daemon reads a block index fetched beside an image, and plans the
// image's rebuild from slots made of the index's own hashes. A parse never crashes and accepts
// only the one encoding of an index; a plan accounts for every byte of the image once, and its
// steps stay inside the image and the slots.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "agent/delta/plan.h"
#include "blockindex/format.h"

namespace {

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// A slot of the image's size whose block i holds the image's block `pick(i)`.
template <typename Pick>
delta::SlotHashes SlotOf(const blockindex::BlockIndex& index, Pick pick) {
  delta::SlotHashes slot;
  slot.slot_size = index.image_size;
  slot.block_size = index.block_size;
  slot.blocks.resize(index.image_size / index.block_size);
  for (std::size_t i = 0; i < slot.blocks.size(); ++i) {
    if (auto block = pick(i)) slot.blocks[i] = index.blocks[*block];
  }
  return slot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto index = blockindex::ParseIndex(std::span(data, size));
  if (!index) return 0;
  Require(index->blocks.size() == blockindex::BlockCount(index->image_size, index->block_size), "block count");
  Require(blockindex::SerializeIndex(*index) == std::string(reinterpret_cast<const char*>(data), size),
          "accepted an index that is not its own encoding");
  if (index->blocks.size() > 4096) return 0;
  const std::size_t count = index->blocks.size();
  const auto idle = SlotOf(*index, [&](std::size_t i) { return std::optional(count - 1 - i); });
  const auto running = SlotOf(*index, [&](std::size_t i) { return i % 3 == 0 ? std::optional(i / 2) : std::nullopt; });
  auto plan = delta::MakePlan(*index, running, idle);
  Require(plan.has_value(), "no plan for an image that fits its slot");
  Require(plan->in_place_bytes + plan->copied_bytes + plan->fetched_bytes == index->image_size, "bytes not counted once");
  std::uint64_t fetched = 0;
  for (const delta::ByteRange& range : plan->fetches) {
    Require(range.length > 0 && range.offset + range.length <= index->image_size, "a range outside the image");
    fetched += range.length;
  }
  Require(fetched == plan->fetched_bytes, "fetched bytes");
  for (const auto* steps : {&plan->copies, &plan->repeats}) {
    for (const delta::Copy& copy : *steps) {
      Require(copy.to + copy.length <= index->image_size, "a copy outside the image");
      Require(copy.from + copy.length <= index->image_size, "a copy outside its slot");
    }
  }
  return 0;
}
