// The base of every on-disk structure parser.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "format/byte_view.h"
#include "interface/field_refusal.h"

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
  // What the structure is called in a refusal: "table header".
  [[nodiscard]] virtual const char* StructureName() const = 0;

  // Why the last decode refused the structure: the first rule it broke, or
  // that its bytes were not all there; none while it is valid. Positions
  // count from the start of the bytes DecodeAt was given (from the
  // structure's own start after a direct Parse).
  [[nodiscard]] FieldRefusal Why() const {
    if (valid_ != 0) return {};
    if (heldBytes_ != kWhole)
      return {StructureName(), "extent", "all of its bytes inside the block", heldBytes_,
              decodedAt_};
    return BrokenRule();
  }

 protected:
  // Copies the first N bytes of `bytes` into `copy`; false when there are
  // fewer.
  template <std::size_t N>
  bool CopyStructure(ByteView bytes, std::array<std::uint8_t, N>& copy) {
    HoldBytes(bytes, N);
    return bytes.CopyTo(0, copy);
  }
  // Notes whether the `needed` bytes of the structure were all given, for
  // a parser that copies none of its own.
  void HoldBytes(ByteView bytes, std::uint64_t needed) {
    heldBytes_ = bytes.size() >= needed ? kWhole : static_cast<std::uint32_t>(bytes.size());
  }
  // Where DecodeAt last decoded the structure.
  [[nodiscard]] std::uint64_t DecodedAt() const { return decodedAt_; }
  // The refusal of the field at `at` of this structure.
  [[nodiscard]] FieldRefusal Refusal(const char* structure, const char* field, std::size_t at,
                                     std::uint64_t found, const char* expected) const {
    return {structure, field, expected, found, decodedAt_ + at};
  }

  std::int32_t valid_ = 0;

 private:
  // The first rule the copied bytes break; none when they break none. Parse
  // decides by it, so the reason given is always the reason it refused.
  [[nodiscard]] virtual FieldRefusal BrokenRule() const = 0;
  // A structure that does not fit is refused without being parsed; a
  // parser that keeps why it refused forgets that here too.
  virtual void RefuseUnparsed() { valid_ = 0; }
  template <class Parser>
  friend std::int32_t DecodeStructureAt(ByteView bytes, Parser& parser, std::uint64_t offset);

  // Of the structure, when it was last decoded: kWhole, or the fewer bytes
  // that were there (never kWhole, since a size is at most that).
  static constexpr std::uint32_t kWhole = UINT32_MAX;
  std::uint32_t heldBytes_ = 0;
  std::uint64_t decodedAt_ = 0;  // where DecodeAt last decoded it
};

// What every DecodeAt does (format/block_buffer.h): the structure must lie
// wholly inside `bytes`, or Parse is not called and the parser is refused.
template <class Parser>
std::int32_t DecodeStructureAt(ByteView bytes, Parser& parser, std::uint64_t offset) {
  IReFSStructBase& base = parser;
  base.decodedAt_ = offset;
  const auto structure =
      bytes.data() && offset < bytes.size() ? bytes.Sub(offset, parser.GetSize()) : std::nullopt;
  if (!structure) {
    // Fewer than GetSize() bytes remain, or none at all.
    base.heldBytes_ = static_cast<std::uint32_t>(bytes.data() ? bytes.From(offset).size() : 0);
    base.RefuseUnparsed();
    return 0;
  }
  return parser.Parse(*structure) != 0 ? 1 : 0;
}

}  // namespace refsdig
