// Which files of one directory are one file under several names. A file's
// item is its directory, record value and name, so a rename gives the same
// file a second item: the old copies of its directory's blocks that still
// show the former name. Only evidence that cannot point at another file
// joins them: the same record value in the same directory, where no listed
// block shows that value under two names at once, or else the same creation
// time and the same first data run. Where more than one live file would
// take part in a join, nothing is joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace refsdig {

// One file of a directory.
struct RenameCandidate {
  // The value the file's records identify it by, when no listed block gave
  // it to two names of the directory.
  std::optional<std::uint64_t> recordValue;
  bool live = false;  // a sighting of it is in the live metadata
};

// One sighting's creation time and first data run, of candidate
// `candidate`. Only sightings with both (a creation time, a run on disk)
// give one.
struct CreationMark {
  std::uint64_t creation = 0;
  std::int64_t runStart = 0;
  std::uint64_t runLength = 0;
  std::size_t candidate = 0;
};

// For each candidate of one directory, the lowest index of the candidates
// it is one file with (its own index when it is alone). Sorting and a
// union of sets, so thousands of candidates cost n log n, not n squared.
// `marks` is sorted on the way.
[[nodiscard]] std::vector<std::size_t> JoinRenamedFiles(
    const std::vector<RenameCandidate>& candidates, std::vector<CreationMark>& marks);

}  // namespace refsdig
