// Progress reports, pause and stop, as the host's progress object gives them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "refsdig/abi.h"

namespace refsdig {

enum ProgressKind : std::int32_t {
  kProgressWalkStarts = 0,
  kProgressWalkStep = 2,
  kProgressWalkEnds = 4,
};

struct ProgressReport {
  std::int32_t Kind = 0;
  std::uint32_t Padding = 0;
  std::uint64_t Total = 0;
  std::uint64_t Done = 0;
  std::uint64_t Reserved = 0;
  std::uint8_t Text[2048] = {};
};
static_assert(sizeof(ProgressReport) == 2080);
static_assert(offsetof(ProgressReport, Kind) == 0);
static_assert(offsetof(ProgressReport, Total) == 8);
static_assert(offsetof(ProgressReport, Done) == 16);
static_assert(offsetof(ProgressReport, Reserved) == 24);
static_assert(offsetof(ProgressReport, Text) == 32);

// Run states that end a search; any other lets it run while IsActive() is
// non-zero and holds it, polling once a second, while IsActive() is 0.
constexpr std::int32_t kRunStateStopped = 0;
constexpr std::int32_t kRunStateCancelled = 3;

// The host's object; the library never destroys one.
class IProgress {
 public:
#if REFSDIG_DESTRUCTOR_SLOT
  // Slot 0, where the host's destructor lies. The library never calls it;
  // it keeps the operations after it in the slots a host built with
  // Microsoft's compiler has them in. A g++-built host destroys its
  // progress objects by their own type.
  virtual void* ScalarDeletingDestructor(unsigned int) { return this; }
#else
  virtual ~IProgress() = default;
#endif
  virtual std::int32_t ReportProgress(ProgressReport* report) = 0;
  virtual std::int32_t IsActive() = 0;
  virtual std::int32_t GetRunState() = 0;
  virtual void Reserved4() = 0;
  virtual void Reserved5() {}
  virtual std::uint8_t Reserved6() { return 0; }
  virtual void Reserved7() {}
  virtual void Reserved8() {}
  virtual void Reserved9() {}

#if REFSDIG_DESTRUCTOR_SLOT
 protected:
  ~IProgress() = default;
#endif
};

}  // namespace refsdig
