// What differs between the ReFS 3.x versions, as data: one row per range of
// versions, read by every 3.x decoder instead of a copy of its code per
// version. Where public descriptions disagree on a range, the row says so
// and the decoders test what the bytes show.
#pragma once

#include <compare>
#include <cstdint>

namespace refsdig {

struct ReFSVersion {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  friend constexpr auto operator<=>(const ReFSVersion&, const ReFSVersion&) = default;
};

// Where a checkpoint keeps the offsets of its table roots.
enum class RootListForm : std::uint8_t {
  // The offsets follow the root count, at 0x94 (the 3.1 checkpoint in the
  // shared fixtures).
  Inline,
  // 0x94 holds the checkpoint-relative offset of the list (refsprogs, which
  // reads Windows-made 3.14 volumes, from 3.14 on).
  Indirect,
  // Another public description moves the list at 3.12 rather than 3.14 and
  // no 3.12 or 3.13 checkpoint is at hand: the decoder takes the form whose
  // offsets all hold, and refuses a checkpoint where both or neither do.
  EitherForm,
};

struct V3Layout {
  ReFSVersion first;  // the versions this row covers, both ends included
  ReFSVersion last;
  // A page reference's size: 104 bytes before 3.10 (the 3.1 superblock's and
  // checkpoint's self-references in the shared fixtures), from 3.10 on 40
  // bytes plus its checksum, at least 8 (48 in the 3.14 superblock; 72 for a
  // SHA-256 reference by the same rule, as forefst reports). 3.10 is where
  // forefst puts the change; the fixtures show only that it lies after 3.1
  // and by 3.14.
  bool compactReferences = false;
  RootListForm rootList = RootListForm::Inline;
};

// The row of `version`; none for versions outside 3.1 to 3.14 (3.0 and 2.x
// were previews, and a later version may move anything).
[[nodiscard]] const V3Layout* FindV3Layout(ReFSVersion version);

constexpr ReFSVersion kFirstV3Version{3, 1};
constexpr ReFSVersion kLastV3Version{3, 14};

}  // namespace refsdig
