#include "store/flat_index.h"

#include <algorithm>

namespace mb {

namespace {

constexpr std::size_t kFirstSlots = 16;
// Tables up to this many slots (8 KiB) keep their storage when cleared.
constexpr std::size_t kKeptSlots = 1024;

std::uint64_t Slot(std::uint32_t tag, std::uint32_t entry) {
  return static_cast<std::uint64_t>(tag) << 32 | (entry + 1);
}

std::uint32_t SlotTag(std::uint64_t slot) {
  return static_cast<std::uint32_t>(slot >> 32);
}

}  // namespace

void FlatIndex::Insert(std::uint32_t tag, std::uint32_t entry) {
  if ((used_ + 1) * 2 > slots_.size()) Grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = tag & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = Slot(tag, entry);
  ++used_;
}

void FlatIndex::Erase(std::uint32_t tag, std::uint32_t entry) {
  if (slots_.empty()) return;
  const std::uint64_t want = Slot(tag, entry);
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = tag & mask;
  while (slots_[hole] != want) {
    if (slots_[hole] == 0) return;
    hole = (hole + 1) & mask;
  }
  // A slot after the hole moves back into it unless its home lies after
  // the hole: then a lookup starting at its home would not pass the hole.
  for (std::size_t at = (hole + 1) & mask; slots_[at] != 0;
       at = (at + 1) & mask) {
    const std::size_t home = SlotTag(slots_[at]) & mask;
    if (((at - home) & mask) >= ((at - hole) & mask)) {
      slots_[hole] = slots_[at];
      hole = at;
    }
  }
  slots_[hole] = 0;
  --used_;
}

void FlatIndex::Clear() {
  if (slots_.size() > kKeptSlots) {
    std::vector<std::uint64_t>().swap(slots_);
  } else if (used_ != 0) {
    std::fill(slots_.begin(), slots_.end(), 0);
  }
  used_ = 0;
}

void FlatIndex::Grow() {
  std::vector<std::uint64_t> old;
  old.swap(slots_);
  slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::uint64_t slot : old) {
    if (slot == 0) continue;
    std::size_t at = SlotTag(slot) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

}  // namespace mb
