// Choosing the copy of an item the host keeps: a live sighting over a
// deleted one, runs over none, the larger, the live name, the later.
#include "complete/copy_choice.h"

#include <memory>
#include <optional>
#include <string_view>

#include "model/refs_file_properties.h"

namespace refsdig {
namespace {

bool HasRuns(IFileProperties& properties) {
  return std::unique_ptr<IDataRunList>(properties.CreateDataRunList()) != nullptr;
}

std::uint64_t ModificationTime(IFileProperties& properties) {
  std::uint64_t time = 0;
  properties.GetModificationTime(&time);
  return time;
}

// True when `name` differs from the name the quick search met for `id`.
bool DiffersFromLiveName(const QuickResultCache& cache, std::int64_t id,
                         IFileProperties& properties) {
  const std::optional<std::string_view> known = cache.FindNodeName(static_cast<std::uint64_t>(id));
  if (!known) return false;
  const char* name = properties.GetName();
  return *known != std::string_view(name ? name : "");
}

bool HasLiveName(const QuickResultCache& cache, std::int64_t id, IFileProperties& properties) {
  return !cache.FindNodeName(static_cast<std::uint64_t>(id)) ||
         !DiffersFromLiveName(cache, id, properties);
}

}  // namespace

bool IsBetterCopy(CFileNode* best, CFileNode* candidate, const QuickResultCache& cache) {
  if (!candidate) return false;
  IFileProperties* c = candidate->GetProperties();
  // A live sighting always wins, so the last live one in arrival order is
  // chosen.
  if (c && (c->IsDeleted() & 1) == 0) return true;
  if (!best) return true;
  IFileProperties* b = best->GetProperties();
  // Nor is a live sighting ever replaced by a deleted one: a stale copy of
  // a current item, kept as one of its versions, may be larger or have
  // runs, and is still not the item.
  if (b && (b->IsDeleted() & 1) == 0) return false;
  if (!b && c) return true;
  if (!b || !c) return false;
  const bool candidateHasRuns = HasRuns(*c);
  if (!HasRuns(*b) && candidateHasRuns) return true;
  if (static_cast<std::int64_t>(c->GetSize()) > static_cast<std::int64_t>(b->GetSize()))
    return true;
  if (HasLiveName(cache, candidate->GetId(), *c) && DiffersFromLiveName(cache, best->GetId(), *b))
    return true;
  if (!AsReFSFileProperties(b) || !AsReFSFileProperties(c)) return false;
  return ModificationTime(*c) > ModificationTime(*b) && candidateHasRuns;
}

}  // namespace refsdig
