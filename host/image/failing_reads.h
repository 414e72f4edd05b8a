// Byte ranges of every image opened from here on that fail to read, as a
// disk's bad sectors do: the tests' driver sets them to show the tool a
// failing disk. None unless set.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/image/image_source.h"

namespace refsdig::host {

struct FailingReads {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Before any image is opened.
void FailReadsIn(std::vector<FailingReads> ranges);
// `source` as it is, or behind the ranges set: a read that touches one of
// them fails.
std::unique_ptr<ImageSource> WithFailingReads(std::unique_ptr<ImageSource> source);

}  // namespace refsdig::host
