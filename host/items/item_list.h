// A partition's items in blocks of a fixed count, each block a mapping of
// its own. The list grows without moving what it holds, so the items a quick
// search hands over stay where they were first written, from the walk to the
// listing: gathering a million of them into one array, as a vector would,
// cost as much again in fresh pages and copies as keeping them did.
#pragma once

#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

#include "host/items/item.h"
#include "host/items/mapped_allocator.h"

namespace refsdig::host {

class ItemList {
  template <typename List, typename Value>
  class Iterator;

 public:
  using value_type = Item;
  using iterator = Iterator<ItemList, Item>;
  using const_iterator = Iterator<const ItemList, const Item>;

  // 4096 items are half a megabyte a block.
  static constexpr std::size_t kItemsPerBlock = 4096;

  ItemList() = default;
  ItemList(std::initializer_list<Item> items) {
    for (const Item& item : items) push_back(item);
  }
  ItemList(const ItemList& other) {
    for (const Item& item : other) push_back(item);
  }
  ItemList(ItemList&& other) noexcept
      : blocks_(std::move(other.blocks_)), size_(std::exchange(other.size_, 0)) {}
  ItemList& operator=(ItemList other) noexcept {
    std::swap(blocks_, other.blocks_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~ItemList() = default;

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  Item& operator[](std::size_t index) {
    return blocks_[index / kItemsPerBlock][index % kItemsPerBlock];
  }
  const Item& operator[](std::size_t index) const {
    return blocks_[index / kItemsPerBlock][index % kItemsPerBlock];
  }
  Item& back() { return blocks_.back().back(); }
  [[nodiscard]] const Item& back() const { return blocks_.back().back(); }

  // Strong guarantee: when memory runs out the list is as it was.
  void push_back(Item item) {
    if (blocks_.empty() || blocks_.back().size() == kItemsPerBlock) {
      Block block;
      block.reserve(kItemsPerBlock);
      blocks_.push_back(std::move(block));
    }
    // Within its reserve a block does not allocate, and a move does not throw.
    blocks_.back().push_back(std::move(item));
    ++size_;
  }
  template <typename... Arguments>
  Item& emplace_back(Arguments&&... arguments) {
    push_back(Item(std::forward<Arguments>(arguments)...));
    return back();
  }
  // An emptied block goes back to the system at once.
  void pop_back() {
    blocks_.back().pop_back();
    if (blocks_.back().empty()) blocks_.pop_back();
    --size_;
  }
  void clear() {
    blocks_.clear();
    size_ = 0;
  }

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  [[nodiscard]] const_iterator begin() const { return {this, 0}; }
  [[nodiscard]] const_iterator end() const { return {this, size_}; }

 private:
  using Block = std::vector<Item, MappedAllocator<Item>>;

  template <typename List, typename Value>
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;

    Iterator() = default;
    Iterator(List* list, std::size_t index) : list_(list), index_(index) {}

    reference operator*() const { return (*list_)[index_]; }
    pointer operator->() const { return &(*list_)[index_]; }
    reference operator[](difference_type offset) const { return *(*this + offset); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    Iterator& operator--() {
      --index_;
      return *this;
    }
    Iterator operator--(int) {
      Iterator before = *this;
      --index_;
      return before;
    }
    Iterator& operator+=(difference_type offset) {
      index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + offset);
      return *this;
    }
    Iterator& operator-=(difference_type offset) { return *this += -offset; }
    friend Iterator operator+(Iterator at, difference_type offset) { return at += offset; }
    friend Iterator operator+(difference_type offset, Iterator at) { return at += offset; }
    friend Iterator operator-(Iterator at, difference_type offset) { return at -= offset; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.index_ <=> b.index_; }

   private:
    List* list_ = nullptr;
    std::size_t index_ = 0;
  };

  std::vector<Block> blocks_;
  std::size_t size_ = 0;
};

}  // namespace refsdig::host
