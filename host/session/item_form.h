// One item in the tool's saved forms, as the live walks a child hands back
// and the saved scans both carry it: identifier, parent, name, size,
// attributes, state, the four times and the runs. A listed item, as a saved
// scan keeps it, carries how many of its clusters a live file reuses as
// well; a walk's items have not been told that yet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/items/item.h"
#include "host/session/saved_form.h"

namespace refsdig::host {

enum class ItemForm : std::uint8_t {
  kWalked,  // as a walk of live metadata found it
  kListed,  // with the reallocated clusters a listing counted
};

// The least an item takes in `form`, so that a count of items is bounded by
// the bytes that follow it.
constexpr std::size_t LeastItemBytes(ItemForm form) {
  // Identifier, parent, the name's length, size, attributes, state, four
  // times and the runs' count.
  constexpr std::size_t kWalkedBytes = 8 + 8 + 4 + 8 + 2 + 1 + 4 * 8 + 8;
  return form == ItemForm::kListed ? kWalkedBytes + 8 : kWalkedBytes;
}

void PutItem(FormWriter& writer, const Item& item, ItemForm form);
// False, with `item` in no particular state, when the bytes hold no whole
// item of that form.
bool GetItem(FormReader& reader, Item& item, ItemForm form);

}  // namespace refsdig::host
