// Names on disk are UTF-16LE; the library keeps and hands out UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "format/byte_view.h"

namespace refsdig {

// The UTF-8 form of `name` (no terminator needed; embedded NULs are
// converted too). Whatever the platform cannot convert gives the empty
// string; none only when memory for the result cannot be had.
[[nodiscard]] std::optional<std::string> ConvertNameToUtf8(std::u16string_view name);

// The same for a name as it lies on disk: floor(size / 2) little-endian
// code units; an odd last byte is no part of the name.
[[nodiscard]] std::optional<std::string> ConvertNameToUtf8(ByteView utf16le);

}  // namespace refsdig
