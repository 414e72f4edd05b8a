/*
 * Turns an item's state, attribute bits and FILETIMEs into short display text; each function works
 * from its argument alone.
 */
#include "host/items/item_facts.h"

#include <array>

#include <fmt/format.h>

#include "host/base/filetime.h"

namespace refsdig::host {
namespace {

struct AttributeLetter {
  std::uint16_t bit;
  char letter;
};
constexpr std::array<AttributeLetter, 5> kLetters = {
    {{0x01, 'R'}, {0x02, 'H'}, {0x04, 'S'}, {kDirectoryAttribute, 'D'}, {0x20, 'A'}}};

}  // namespace

const char* StateText(const Item& item) { return StateName(item.state); }

std::string AttributeLetters(std::uint16_t attributes) {
  std::string text;
  std::uint16_t rest = attributes;
  for (const AttributeLetter& known : kLetters) {
    text += (attributes & known.bit) ? known.letter : '-';
    // The bit is cleared from the rest whether or not it was set, so just bits without a letter
    // remain: 0x821 gives "R---A+0x800".
    rest = static_cast<std::uint16_t>(rest & ~known.bit);
  }
  if (rest != 0) text += fmt::format("+{:#x}", rest);
  return text;
}

std::string TimeText(std::uint64_t filetime) {
  return filetime == 0 ? "-" : FiletimeToIso8601(filetime);
}

}  // namespace refsdig::host
