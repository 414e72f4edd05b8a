#include "complete/partition_ranking.h"

#include <algorithm>

namespace refsdig {
namespace {

constexpr std::uint64_t kAdoptedScore = 100;
constexpr std::uint64_t kConfirmedByBlocksScore = 20;
constexpr std::uint64_t kBootSectorScore = 40;
constexpr std::uint64_t kHasFilesScore = 10;
constexpr std::uint64_t kHasDirectoriesScore = 20;
// Added to the records ranked second, third and fourth.
constexpr std::uint64_t kPlaceBonus[] = {0, 10, 5, 2};

std::uint64_t ScoreOf(const CReFSSearchedPartitionInfo& record) {
  if (record.Adopted == 1) return kAdoptedScore;
  std::uint64_t score = 0;
  if (record.SourceFlags & CReFSSearchedPartitionInfo::kConfirmedByBlocks)
    score += kConfirmedByBlocksScore;
  if (record.SourceFlags & CReFSSearchedPartitionInfo::kFromBootSector) score += kBootSectorScore;
  if (record.FoundFiles > 0) score += kHasFilesScore;
  if (record.FoundDirectories > 0) score += kHasDirectoriesScore;
  return score;
}

// Counts from disk may be anything; their sum must not overflow.
std::int64_t FoundItems(const CReFSSearchedPartitionInfo& record) {
  const std::int64_t files = std::max<std::int64_t>(record.FoundFiles, 0);
  const std::int64_t directories = std::max<std::int64_t>(record.FoundDirectories, 0);
  return files > INT64_MAX - directories ? INT64_MAX : files + directories;
}

}  // namespace

std::vector<CReFSSearchedPartitionInfo*> RankPartitions(std::vector<PartitionToRank> ranked) {
  for (PartitionToRank& partition : ranked) partition.record->Score = ScoreOf(*partition.record);
  // Equal records are told apart by where they begin, then by when they
  // were registered, so that rankings and the saved scores do not depend
  // on where the records happen to lie in memory.
  std::sort(ranked.begin(), ranked.end(), [](const PartitionToRank& a, const PartitionToRank& b) {
    const bool adoptedA = a.record->Adopted == 1;
    const bool adoptedB = b.record->Adopted == 1;
    if (adoptedA != adoptedB) return adoptedA;
    const std::int64_t itemsA = FoundItems(*a.record);
    const std::int64_t itemsB = FoundItems(*b.record);
    if (itemsA != itemsB) return itemsA > itemsB;
    if (a.record->StartSector != b.record->StartSector)
      return a.record->StartSector < b.record->StartSector;
    return a.order < b.order;
  });
  std::vector<CReFSSearchedPartitionInfo*> list;
  list.reserve(ranked.size());
  for (std::size_t place = 0; place < ranked.size(); ++place) {
    if (place < std::size(kPlaceBonus)) ranked[place].record->Score += kPlaceBonus[place];
    list.push_back(ranked[place].record);
  }
  return list;
}

}  // namespace refsdig
