#include "model/name_field.h"

#include <new>

namespace refsdig::name_field {
namespace {

constexpr unsigned char kContinuationMask = 0xC0;
constexpr unsigned char kContinuationBits = 0x80;
constexpr std::size_t kMaxContinuationBytes = 3;  // a character is at most four bytes

bool IsContinuation(char c) {
  return (static_cast<unsigned char>(c) & kContinuationMask) == kContinuationBits;
}

}  // namespace

std::size_t FitUtf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // The byte after the cut starts a character unless it continues one.
  for (std::size_t back = 0; back <= kMaxContinuationBytes && back <= limit; ++back) {
    if (!IsContinuation(text[limit - back])) return limit - back;
  }
  return limit;
}

std::unique_ptr<char[]> NewArray(std::string_view bytes, std::size_t size) {
  std::unique_ptr<char[]> array(new (std::nothrow) char[size]());
  if (array && !bytes.empty()) std::memcpy(array.get(), bytes.data(), bytes.size());
  return array;
}

}  // namespace refsdig::name_field
