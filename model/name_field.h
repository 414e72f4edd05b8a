// Names as the property classes keep them: a NUL-terminated UTF-8 array
// and a length field of a fixed width. A name longer than its length field
// can describe is cut at a character boundary, never given a wrapped
// length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "model/saved_form.h"
#include "refsdig/byte_stream.h"

namespace refsdig::name_field {

// The length of the longest prefix of `text` of at most `limit` bytes that
// does not end inside a UTF-8 character. Text that is not UTF-8 there is
// cut at `limit`.
std::size_t FitUtf8(std::string_view text, std::size_t limit);

// A zero-filled array of `size` bytes starting with `bytes`, or none when
// memory runs out. `size` must exceed bytes.size().
std::unique_ptr<char[]> NewArray(std::string_view bytes, std::size_t size);

// Whether the stored length counts the terminating NUL. When it does, the
// array holds one byte more than the length, so the saved name carries its
// NUL and still ends in one after loading.
enum class Counting { WithNul, WithoutNul };

// Replaces the name by `text`; nothing changes when `text` is none or
// memory runs out.
template <class LengthT, class NamePtr>
void Set(const char* text, Counting counting, NamePtr& name, LengthT& length) {
  if (!text) return;
  constexpr std::size_t kMaxLength = std::numeric_limits<LengthT>::max();
  const std::size_t nul = counting == Counting::WithNul ? 1 : 0;
  const std::size_t limit = kMaxLength - nul;
  const std::string_view whole(text, ::strnlen(text, limit + 1));
  const std::string_view kept = whole.substr(0, FitUtf8(whole, limit));
  std::unique_ptr<char[]> array = NewArray(kept, kept.size() + nul + 1);
  if (!array) return;
  name = std::move(array);
  length = static_cast<LengthT>(kept.size() + nul);
}

// The saved name: the length, then that many bytes of the name (none for
// a length of 0 or a missing array).
template <class LengthT>
void Save(IByteStream& stream, const char* name, LengthT length) {
  const LengthT saved = name ? length : LengthT{0};
  saved_form::Write(stream, saved);
  saved_form::WriteBytes(stream, name, saved);
}

// What a saved length of 0 does to the name held.
enum class OnEmpty { KeepName, ClearName };

// Loads a saved name. The name held is replaced (and released) only when
// the whole name was read; false after a short read or when memory ran out.
template <class LengthT, class NamePtr>
[[nodiscard]] bool Load(IByteStream& stream, OnEmpty onEmpty, NamePtr& name, LengthT& length) {
  LengthT saved = 0;
  if (!saved_form::Read(stream, saved)) return false;
  if (saved == 0 && onEmpty == OnEmpty::KeepName) {
    length = 0;
    return true;
  }
  std::unique_ptr<char[]> array = NewArray({}, std::size_t{saved} + 1);
  if (!array || !saved_form::ReadBytes(stream, array.get(), saved)) return false;
  name = std::move(array);
  length = saved;
  return true;
}

}  // namespace refsdig::name_field
