// The base of every on-disk structure parser.
#pragma once

#include <cstdint>

#include "format/byte_view.h"

namespace refsdig {

class IReFSStructBase {
 public:
  virtual ~IReFSStructBase() = default;

  // Decodes the structure at the start of `bytes`, sets the valid flag by
  // the structure's rule and returns it. Fewer than GetSize() bytes (or
  // none) are refused without changing anything but the flag. Whatever
  // refuses a structure, the parser is invalid afterwards.
  virtual std::int32_t Parse(ByteView bytes) = 0;
  // How many bytes Parse reads.
  [[nodiscard]] virtual std::uint32_t GetSize() const = 0;
  [[nodiscard]] std::int32_t IsValid() const { return valid_; }

 protected:
  // Copies the first N bytes of `bytes` into `copy`; false when there are
  // fewer.
  template <std::size_t N>
  static bool CopyStructure(ByteView bytes, std::array<std::uint8_t, N>& copy) {
    return bytes.CopyTo(0, copy);
  }

  std::int32_t valid_ = 0;

 private:
  // A structure that does not fit is refused without being parsed; a
  // parser that keeps why it refused forgets that here too.
  virtual void RefuseUnparsed() { valid_ = 0; }
  template <class Parser>
  friend std::int32_t DecodeStructureAt(ByteView bytes, Parser& parser, std::uint64_t offset);
};

// What every DecodeAt does (format/block_buffer.h): the structure must lie
// wholly inside `bytes`, or Parse is not called and the parser is refused.
template <class Parser>
std::int32_t DecodeStructureAt(ByteView bytes, Parser& parser, std::uint64_t offset) {
  const auto structure =
      bytes.data() && offset < bytes.size() ? bytes.Sub(offset, parser.GetSize()) : std::nullopt;
  if (!structure) {
    static_cast<IReFSStructBase&>(parser).RefuseUnparsed();
    return 0;
  }
  return parser.Parse(*structure) != 0 ? 1 : 0;
}

}  // namespace refsdig
