// A node's values as an item: read from one Save of its properties where
// that form is whole, else through the getters. The form holds everything
// the getters return and the change time, which no getter does.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "host/item.h"
#include "host/saved_properties.h"
#include "refsdig/byte_stream.h"
#include "refsdig/file_node.h"

namespace refsdig::host {

// Collects what a Save writes, at the end of bytes the caller keeps. A Save
// writes each field apart, a dozen writes a node: each is a copy into room
// kept from node to node.
class SaveCapture final : public IByteStream {
 public:
  explicit SaveCapture(std::vector<std::uint8_t>& into) : into_(into) {}
  std::int64_t ReadBytes(void*, std::uint32_t) override { return 0; }
  // Throws bad_alloc when memory runs out.
  std::int64_t WriteBytes(const void* source, std::uint32_t count) override;

 private:
  std::vector<std::uint8_t>& into_;
};

// The values of a node and its properties; false when it has no properties.
bool ReadItem(CFileNode& node, Item& item);

// The item's values from the facts of a whole saved form (its identifiers
// are the node's and are not in the form).
void TakeSavedFacts(const SavedReFSFacts& facts, Item& item);

}  // namespace refsdig::host
