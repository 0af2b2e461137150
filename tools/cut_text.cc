/*
 * Rebuilds a text from its kept part and the characters cut out of it. Extend notes where a run
 * was cut and how long it is, while Hold puts the characters themselves into one store shared by
 * the cuts. The store knows nothing of places, so ForEach depends on both having been called for
 * the same characters in the same order.
 */
#include "tools/cut_text.h"

namespace mb {

std::uint64_t CutText::size(std::string_view kept) const {
  std::uint64_t n = kept.size();
  for (const Cut& c : cuts_) n += c.length;
  return n;
}

void CutText::Extend(std::size_t at, std::uint64_t length) {
  if (!cuts_.empty() && cuts_.back().at == at) {
    cuts_.back().length += length;
  } else {
    cuts_.push_back({at, length});
  }
}

void CutText::Hold(std::string_view characters, const std::string& folder) {
  if (!failure_.empty()) return;
  if (held_ == nullptr) held_ = std::make_unique<HeldBytes>(folder);
  held_->Append(characters);
  failure_ = held_->failure();
}

std::string CutText::ForEach(
    std::string_view kept,
    const std::function<void(std::string_view)>& write) const {
  if (!failure_.empty()) return failure_;
  if (held_ == nullptr) {
    write(kept);
    return "";
  }
  // The held characters come back in order; each cut takes its length of
  // them, with the kept bytes before it written first.
  std::size_t from = 0;  // in kept
  std::size_t cut = 0;
  std::uint64_t left = 0;  // of the current cut's characters
  // Writes the kept bytes before the next cut and loads its length, stepping over cuts of length
  // 0. For kept "ab12" and a cut of 3 at byte 2, it writes "ab", then 3 held characters follow,
  // and "12" comes after PassOn.
  auto next_cut = [&] {
    while (cut < cuts_.size() && left == 0) {
      write(kept.substr(from, cuts_[cut].at - from));
      from = cuts_[cut].at;
      left = cuts_[cut].length;
      if (left == 0) ++cut;
    }
  };
  next_cut();
  std::string r = held_->PassOn([&](std::string_view piece) {
    while (!piece.empty() && cut < cuts_.size()) {
      const std::size_t n =
          piece.size() < left ? piece.size() : static_cast<std::size_t>(left);
      write(piece.substr(0, n));
      piece.remove_prefix(n);
      left -= n;
      if (left == 0) {
        ++cut;
        next_cut();
      }
    }
  });
  if (!r.empty()) return r;
  write(kept.substr(from));
  return "";
}

void CutText::Clear() {
  cuts_.clear();
  held_.reset();
  failure_.clear();
}

}  // namespace mb
