// Saved forms are what hosts keep in their own files: one stream call per
// field, in the field's own width, little-endian, with no tags or padding.
// A load stops at the first read that does not deliver its full count, so
// a truncated file never fills fields with what follows in the stream.
#pragma once

#include <cstdint>
#include <type_traits>

#include "refsdig/byte_stream.h"

namespace refsdig::saved_form {

template <class T>
void Write(IByteStream& stream, const T& field) {
  static_assert(std::is_trivially_copyable_v<T>);
  stream.WriteBytes(&field, sizeof field);
}

// Variable-length data; nothing is written for no bytes.
inline void WriteBytes(IByteStream& stream, const void* bytes, std::uint32_t count) {
  if (count != 0) stream.WriteBytes(bytes, count);
}

// `field` changes only when the whole field was delivered.
template <class T>
[[nodiscard]] bool Read(IByteStream& stream, T& field) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value{};
  if (stream.ReadBytes(&value, sizeof value) != static_cast<std::int64_t>(sizeof value))
    return false;
  field = value;
  return true;
}

// Nothing is read for no bytes.
[[nodiscard]] inline bool ReadBytes(IByteStream& stream, void* bytes, std::uint32_t count) {
  return count == 0 || stream.ReadBytes(bytes, count) == static_cast<std::int64_t>(count);
}

}  // namespace refsdig::saved_form
