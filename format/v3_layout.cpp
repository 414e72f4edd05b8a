/*
 * Maps a format version to the layout its structures follow, by searching inclusive version
 * ranges.
 */
#include "format/v3_layout.h"

#include <iterator>

namespace refsdig {
namespace {

constexpr V3Layout kLayouts[] = {
    {{3, 1}, {3, 9}, false, RootListForm::Inline},
    {{3, 10}, {3, 11}, true, RootListForm::Inline},
    {{3, 12}, {3, 13}, true, RootListForm::EitherForm},
    {{3, 14}, {3, 14}, true, RootListForm::Indirect},
};

}  // namespace

// The result points into a static table, so callers may keep it; null means no range holds the
// version.
const V3Layout* FindV3Layout(ReFSVersion version) {
  for (const V3Layout& layout : kLayouts)
    if (version >= layout.first && version <= layout.last) return &layout;
  return nullptr;
}

}  // namespace refsdig
