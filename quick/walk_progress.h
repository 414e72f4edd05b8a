// Progress reports of the metadata walk, and the pause and stop the host's
// progress object asks for.
#pragma once

#include <cstdint>

#include "refsdig/progress.h"

namespace refsdig {

class WalkProgress {
 public:
  // Reports of kind 2 count blocks against this fixed total.
  static constexpr std::uint64_t kStepTotal = 0xFFFF;
  static constexpr std::uint32_t kPollMilliseconds = 1000;

  explicit WalkProgress(IProgress* progress) : progress_(progress) {}

  void SendProgress(std::int32_t kind, std::uint64_t total, std::uint64_t done);
  // After the n-th visited block (n from 1): false when the host stopped the
  // search. While the host holds it paused, polls once a second.
  bool ShouldContinue(std::uint64_t visited);

 private:
  IProgress* progress_;  // the host's; may be null
};

}  // namespace refsdig
