#include "format/utf16_name.h"

#include <climits>
#include <new>

#include "platform/windows_api.h"

namespace refsdig {
namespace {

// Longer than any name a directory entry holds (255 units); what is longer
// goes through the heap.
constexpr std::size_t kStackUnits = 512;
constexpr std::size_t kMaxBytesPerUnit = 3;

}  // namespace

std::optional<std::string> ConvertNameToUtf8(std::u16string_view name) {
  // The platform counts in int; a longer name is nothing it could convert.
  if (name.empty() || name.size() > static_cast<std::size_t>(INT_MAX)) return std::string();
  const int units = static_cast<int>(name.size());
  if (name.size() <= kStackUnits) {
    // A unit gives at most three bytes (a pair four for its two), so a name
    // a directory holds converts in one call, into the stack with room to
    // spare, instead of a call to count and one to convert.
    char bytes[kMaxBytesPerUnit * kStackUnits];
    const int written = platform::WideCharToMultiByte(
        platform::kCodePageUtf8, 0, name.data(), units, bytes,
        static_cast<int>(kMaxBytesPerUnit * name.size()), nullptr, nullptr);
    if (written <= 0) return std::string();
    try {
      return std::string(bytes, static_cast<std::size_t>(written));
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
  }
  const int needed = platform::WideCharToMultiByte(platform::kCodePageUtf8, 0, name.data(), units,
                                                   nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::string();
  try {
    std::string utf8(static_cast<std::size_t>(needed), '\0');
    const int written = platform::WideCharToMultiByte(platform::kCodePageUtf8, 0, name.data(),
                                                      units, utf8.data(), needed, nullptr, nullptr);
    // Anything but the length first promised means the two calls disagree
    // about the name, and neither answer can be trusted.
    if (written != needed) return std::string();
    return utf8;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<std::string> ConvertNameToUtf8(ByteView utf16le) {
  const std::size_t units = utf16le.size() / sizeof(char16_t);
  // Disk bytes have no alignment, so the code units are copied out rather
  // than viewed in place: into the stack for any name a directory holds,
  // to the heap only for the rare longer key.
  char16_t stack[kStackUnits];
  std::u16string heap;
  char16_t* name = stack;
  if (units > kStackUnits) {
    try {
      heap.resize(units);
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
    name = heap.data();
  }
  // Bytes may alias anything, so the units are filled through their bytes.
  if (!utf16le.CopyTo(0, {reinterpret_cast<std::uint8_t*>(name), units * sizeof(char16_t)}))
    return std::string();
  return ConvertNameToUtf8(std::u16string_view(name, units));
}

}  // namespace refsdig
