// A partition's items by node identifier, for the result store: entries in
// one chunked array in arrival order, found through an open-addressed index,
// so that an item costs no tree node of its own, a lookup no walk down a
// tree, and the store's passes over every item no pointer chase from node to
// node. Identifiers are numbers the registry hands out as it meets items,
// which a disk cannot choose, only make many of.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <new>
#include <vector>

#include "registry/flat_index.h"
#include "registry/seeded_hash.h"

namespace refsdig {

template <class Item>
class ItemTable {
 public:
  struct Entry {
    std::int64_t id = 0;
    bool present = false;  // false once erased, until the identifier comes again
    Item item{};
  };

  // The item of `id`, or none.
  [[nodiscard]] Item* Find(std::int64_t id) {
    Entry* entry = FindEntry(id);
    return entry && entry->present ? &entry->item : nullptr;
  }

  // The item of `id`, made empty when there was none. Throws std::bad_alloc
  // as the containers do; the table is unchanged then. References to items
  // stay valid while others are added.
  Item& FindOrAdd(std::int64_t id) {
    if (Entry* entry = FindEntry(id)) {
      entry->present = true;
      return entry->item;
    }
    // Positions are 32 bits wide; so many items never fit in memory anyway.
    if (entries_.size() >= UINT32_MAX - 1) throw std::bad_alloc();
    index_.ReserveOne();
    entries_.push_back(Entry{id, true, Item{}});
    index_.Insert(Hash(id), static_cast<std::uint32_t>(entries_.size() - 1));
    return entries_.back().item;
  }

  // Forgets the entry's item (it is emptied at once); the identifier may
  // come again. Entries stay where they are, so this may be called from
  // ForEach and between uses of InIdOrder's entries.
  void Erase(Entry& entry) {
    entry.present = false;
    entry.item = Item{};
  }
  void Erase(std::int64_t id) {
    if (Entry* entry = FindEntry(id)) Erase(*entry);
  }

  // Every item there is, in arrival order: f(Entry&).
  template <class F>
  void ForEach(F&& f) {
    for (Entry& entry : entries_)
      if (entry.present) f(entry);
  }

  // Every entry there is, in ascending identifier order.
  [[nodiscard]] std::vector<Entry*> InIdOrder() {
    std::vector<Entry*> order;
    order.reserve(entries_.size());
    for (Entry& entry : entries_)
      if (entry.present) order.push_back(&entry);
    // The registry numbers items as it meets them, so they nearly always
    // arrive in order already.
    const auto byId = [](const Entry* a, const Entry* b) { return a->id < b->id; };
    if (!std::is_sorted(order.begin(), order.end(), byId))
      std::sort(order.begin(), order.end(), byId);
    return order;
  }

 private:
  // A full mix of every bit, so that identifiers far apart (directories
  // count from 2, files from 0x60000001) still spread over the low bits the
  // index probes by. No seed: a disk does not choose the numbers.
  static std::uint64_t Hash(std::int64_t id) { return MixHash(0, static_cast<std::uint64_t>(id)); }

  Entry* FindEntry(std::int64_t id) {
    const auto at = index_.Find(Hash(id), [&](std::uint32_t p) { return entries_[p].id == id; });
    return at ? &entries_[*at] : nullptr;
  }

  std::deque<Entry> entries_;  // appending never moves an entry
  FlatIndex index_;
};

}  // namespace refsdig
