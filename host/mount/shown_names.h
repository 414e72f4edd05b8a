// The names a mounted folder shows. Names from disk are hostile: a '/' or
// NUL, "." or "..", an empty name, one too long for the kernel, or two
// entries of one folder under one name cannot be shown as they are. Each is
// escaped as the text listings escape names ('/' too, and the dots of "."
// and ".."), cut to fit, and made unique within its folder by the item's
// identifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace refsdig::host {

// The longest name the kernel passes, in bytes.
constexpr std::size_t kLongestShownName = 255;

// `name` as a folder shows it, before it is made unique: escaped, never
// "." or "..", never holding '/' or NUL. It may be empty or too long.
std::string ShownName(std::string_view name);

// `name` with `suffix` before its extension (as versions are named: the
// last dot, unless the name only begins with one), cut at a character so
// that the whole fits kLongestShownName.
std::string WithSuffix(std::string_view name, std::string_view suffix);

struct WantedName {
  std::string name;       // as ShownName gives it
  std::int64_t id = 0;    // the identifier a clash is settled by
  bool reserved = false;  // a virtual folder's: kept as it is
};

// One folder's names, given in the order it lists them, made unique: a
// name that no other in the folder wants, that fits and is not empty is
// kept; each other one gets "~IDENTIFIER" (then "~IDENTIFIER~2", ...)
// until it is no name the folder wants or has given.
std::vector<std::string> UniqueNames(std::vector<WantedName> wanted);

}  // namespace refsdig::host
