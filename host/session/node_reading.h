// A node's values as an item: read from one Save of its properties where
// that form is whole, else through the getters. The form holds everything
// the getters return and the change time, which no getter does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "host/items/item.h"
#include "host/session/saved_properties.h"
#include "refsdig/byte_stream.h"
#include "refsdig/file_node.h"

namespace refsdig::host {

// Bytes written a few at a time into room kept from one use to the next: a
// Save writes each field apart, a dozen writes a node, and each write is
// one copy.
class SavedBytes {
 public:
  // Throws bad_alloc when memory runs out.
  void Append(const void* bytes, std::size_t count) {
    if (count > room_.size() - size_) [[unlikely]]
      Grow(count);
    std::memcpy(room_.data() + size_, bytes, count);
    size_ += count;
  }
  // Drops what follows the first `size` bytes.
  void Truncate(std::size_t size) { size_ = std::min(size, size_); }
  void Clear() { size_ = 0; }
  void Reserve(std::size_t bytes) {
    if (bytes > room_.size()) room_.resize(bytes);
  }
  [[nodiscard]] std::size_t Size() const { return size_; }
  [[nodiscard]] std::span<const std::uint8_t> View() const { return {room_.data(), size_}; }
  [[nodiscard]] std::uint8_t* Data() { return room_.data(); }

 private:
  void Grow(std::size_t count) { room_.resize(std::max(2 * room_.size(), size_ + count)); }

  std::vector<std::uint8_t> room_;
  std::size_t size_ = 0;
};

// Collects what a Save writes, at the end of the bytes given.
class SaveCapture final : public IByteStream {
 public:
  explicit SaveCapture(SavedBytes& into) : into_(into) {}
  std::int64_t ReadBytes(void*, std::uint32_t) override { return 0; }
  // Throws bad_alloc when memory runs out.
  std::int64_t WriteBytes(const void* source, std::uint32_t count) override {
    if (!source) return 0;
    into_.Append(source, count);
    return count;
  }

 private:
  SavedBytes& into_;
};

// The values of a node and its properties; false when it has no properties.
bool ReadItem(CFileNode& node, Item& item);

// The item's values from the facts of a whole saved form (its identifiers
// are the node's and are not in the form).
void TakeSavedFacts(const SavedReFSFacts& facts, Item& item);

}  // namespace refsdig::host
