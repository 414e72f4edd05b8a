// An item's facts as people read them in the long listing and `stat`: its
// state, its attribute bits and its times.
#pragma once

#include <cstdint>
#include <string>

#include "host/items/item.h"

namespace refsdig::host {

// "live" or "deleted".
const char* StateText(const Item& item);
// "R-S-A" style: one letter per bit known to everyone (read-only, hidden,
// system, directory, archive), '-' where it is clear; other set bits follow
// as "+0x...".
std::string AttributeLetters(std::uint16_t attributes);
// ISO 8601 in UTC, "-" for a time never set.
std::string TimeText(std::uint64_t filetime);

}  // namespace refsdig::host
