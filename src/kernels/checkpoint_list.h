// The checkpoint store of a session, in capture order: the population
// sessions keep `Checkpoint`s, the spatial session its own stacked ones. What
// a store does with its entries (find the one to restore, drop the ones a
// history can no longer restore, drop the ones a cut timeline left in the
// future) depends only on their ticks, so both stores are this one list over
// an entry with a `tick` member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vessa {

template <class Entry>
class CheckpointList {
 public:
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entry& operator[](std::size_t i) const { return entries_[i]; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  void push_back(Entry entry) { entries_.push_back(std::move(entry)); }

  // Whether some entry has exactly `tick`.
  bool holds_tick(std::int64_t tick) const {
    for (const Entry& e : entries_)
      if (e.tick == tick) return true;
    return false;
  }

  // The position of the newest entry of exactly `tick`: of two with the same
  // tick the later one wins.
  std::optional<std::size_t> newest_at(std::int64_t tick) const {
    for (std::size_t i = entries_.size(); i-- > 0;)
      if (entries_[i].tick == tick) return i;
    return std::nullopt;
  }

  // Drops, keeping order, every entry whose tick is below `from_tick`.
  void retain_from(std::int64_t from_tick) {
    std::size_t keep = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].tick < from_tick) continue;
      if (keep != i) entries_[keep] = std::move(entries_[i]);
      ++keep;
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(keep), entries_.end());
  }

  // Drops, keeping order, every entry whose tick is above `until_tick`.
  void truncate_after(std::int64_t until_tick) {
    std::erase_if(entries_, [until_tick](const Entry& e) { return e.tick > until_tick; });
  }

  // Drops every entry after position `i` (by position, whatever their ticks).
  void cut_after(std::size_t i) {
    if (i < entries_.size())
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1, entries_.end());
  }

  // Drops every entry and the list's storage: clearing goes with clearing a
  // history, after which a long run's capacity would otherwise stay
  // allocated.
  void clear() { entries_ = {}; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace vessa
