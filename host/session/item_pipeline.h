// The items of the nodes a quick search hands over, made on a thread of
// their own while the search goes on. The search's thread only saves each
// node's properties into a chunk of bytes and lets the node go; the chunks
// become items on the other thread, in the order the nodes came. Copying a
// node into an item took a quarter of a million-file walk's time, all of it
// on the search's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/base/task_group.h"
#include "host/items/item.h"
#include "host/items/item_list.h"
#include "host/session/node_reading.h"
#include "refsdig/file_node.h"

namespace refsdig::host {

class ItemPipeline {
 public:
  ItemPipeline() = default;
  ItemPipeline(const ItemPipeline&) = delete;
  ItemPipeline& operator=(const ItemPipeline&) = delete;

  // Takes what the item needs from `node`, which the caller may then
  // destroy; a node without properties lists nothing. False when memory ran
  // out, here or on the making thread: nothing of the node is kept then.
  bool Add(CFileNode& node);
  // The nodes taken so far that make an item.
  [[nodiscard]] std::size_t Count() const { return count_; }
  // Once the search is over: the items, in the order their nodes came; none
  // when memory ran out while they were made. The pipeline is empty after.
  std::optional<ItemList> Finish();

 private:
  // Records of one id, one parent id and a 32-bit form length, then the
  // form; a length of kMade stands for the next of `made`, an item the
  // search's thread made itself from a form that was not whole.
  struct Chunk {
    SavedBytes forms;
    std::vector<Item> made;
  };
  static constexpr std::uint32_t kMade = ~std::uint32_t{0};

  // What the making thread shares with the search's.
  struct Making {
    // No more chunks come: the maker ends once the shipped ones are made.
    void Close() noexcept;
    void Run();
    // Makes the chunk's items unless memory ran out before, and empties it.
    void MakeHere(Chunk& chunk);
    void MakeItems(Chunk& chunk);

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::unique_ptr<Chunk>> shipped;
    std::vector<std::unique_ptr<Chunk>> spare;  // made into items, for reuse
    bool finished = false;
    std::atomic<bool> failed = false;  // memory ran out: read by Add without the lock
    ItemList items;                    // the making thread's while it runs
  };

  void Ship();

  std::unique_ptr<Chunk> filling_;
  std::size_t count_ = 0;
  // Started with the first chunk shipped, so that a walk too small to
  // fill one never starts a thread.
  TaskGroup<Making> maker_;
};

}  // namespace refsdig::host
