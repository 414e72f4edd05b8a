// Names and labels travel as UTF-8 in descriptions and manifests and are
// stored as UTF-16LE on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace refsdig::mkimage {

// None when the text is not well-formed UTF-8 (or encodes a surrogate).
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);
// Little-endian bytes of the code units.
std::vector<std::uint8_t> Utf16Bytes(const std::u16string& text);
// Orders names as directory tables keep them: code unit by code unit after
// folding ASCII letters to upper case.
int CompareFolded(const std::u16string& a, const std::u16string& b);

}  // namespace refsdig::mkimage
