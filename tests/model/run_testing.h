// Run lists written and read back as plain vectors, for comparisons.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "model/data_run_lists.h"

namespace refsdig {

inline bool operator==(const DataRun& a, const DataRun& b) {
  return a.Start == b.Start && a.Length == b.Length;
}

inline void PrintTo(const DataRun& run, std::ostream* out) {
  *out << "(" << run.Start << ", " << run.Length << ")";
}

namespace test {

inline std::vector<DataRun> RunsOf(const IDataRunList& list) {
  std::vector<DataRun> runs;
  for (std::size_t i = 0; i < list.GetRunCount(); ++i) runs.push_back(*list.RunAt(i));
  return runs;
}

// Adds exactly `runs`, none of them merged.
inline void AddUnmerged(IDataRunList& list, const std::vector<DataRun>& runs) {
  for (const DataRun& run : runs) list.AppendRunUnmerged(run);
}

}  // namespace test
}  // namespace refsdig
