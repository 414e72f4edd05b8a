#include "host/recovery/safe_name.h"

#include "host/base/text_escape.h"

namespace refsdig::host {
namespace {

constexpr char kStandIn = '_';
// Extensions longer than this are cut with the rest of the name.
constexpr std::size_t kMaxKeptExtension = 16;

// The longest prefix of `text` of at most `bytes` bytes that ends on a
// character boundary (text is valid UTF-8 here).
std::string_view CutAtCharacter(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Splits "stem.ext" so that a short extension survives cutting.
std::size_t ExtensionStart(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxKeptExtension)
    return name.size();
  return dot;
}

// `spare`: bytes of the stem's room left unused.
std::string FitWithSuffix(std::string_view name, std::string_view suffix, std::size_t spare = 0) {
  const std::size_t extensionAt = ExtensionStart(name);
  const std::string_view stem = name.substr(0, extensionAt);
  const std::string_view extension = name.substr(extensionAt);
  const std::size_t room = kMaxNameBytes - suffix.size() - extension.size() - spare;
  std::string fitted(CutAtCharacter(stem, room));
  if (fitted.empty()) fitted = std::string(1, kStandIn);
  fitted += suffix;
  fitted += extension;
  return fitted;
}

}  // namespace

std::string SafeName(std::string_view name) {
  std::string safe;
  safe.reserve(name.size());
  while (!name.empty()) {
    const auto c = static_cast<unsigned char>(name[0]);
    const std::size_t length = Utf8SequenceLength(name);
    if (length == 0 || c < 0x20 || c == 0x7F || c == '/' || c == '\\') {
      safe += kStandIn;
      name.remove_prefix(1);
    } else {
      safe.append(name.substr(0, length));
      name.remove_prefix(length);
    }
  }
  if (safe.empty() || safe == "." || safe == "..") safe.insert(0, 1, kStandIn);
  if (safe.size() > kMaxNameBytes) safe = FitWithSuffix(safe, "");
  return safe;
}

std::string NumberedName(const std::string& safeName, unsigned n) {
  const std::string suffix = "~" + std::to_string(n);
  std::string numbered = FitWithSuffix(safeName, suffix);
  // A name at the limit that already ends in this very suffix would come
  // back as itself: it gives up one more byte of its stem.
  if (numbered == safeName) numbered = FitWithSuffix(safeName, suffix, 1);
  return numbered;
}

}  // namespace refsdig::host
