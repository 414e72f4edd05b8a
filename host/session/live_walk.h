// What a walk of one partition's live metadata tells about its items, and
// the compact saved form in which a walk run in another process hands it
// back. The saved form is read as hostile: it comes through a file another
// process wrote, and a process that dies half-way leaves half a form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/items/item.h"
#include "host/items/item_list.h"

namespace refsdig::host {

struct LiveWalk {
  std::uint64_t byteOffset = 0;  // where the walked volume begins in the image
  std::uint32_t sectorSize = 0;  // the sectors it was read in
  bool walked = false;           // false: the metadata could not be walked at all
  std::string failureReason;     // when not walked: why, without advice
  bool interrupted = false;      // a stop ended the walk before its end
  std::uint64_t failedReads = 0;
  std::optional<std::string> label;
  ItemList items;  // the walk's whole listing, remnants included, in its order
};

// The saved form of a walk's facts and of `items` (the walk's listing, kept
// apart so that a walk's own tree need not be copied to be saved). Items
// keep what telling live from deleted needs: identifiers, name, size,
// attributes, state, the four times and the runs.
std::string SaveLiveWalk(const LiveWalk& facts, const ItemList& items);

// The walks whose saved forms `saved` holds one after another; none when
// the bytes are not whole forms to their end (cut short, a length or count
// beyond what is there, a value no form holds).
std::optional<std::vector<LiveWalk>> LoadLiveWalks(std::span<const std::uint8_t> saved);

}  // namespace refsdig::host
