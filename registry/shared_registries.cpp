#include "registry/shared_registries.h"

#include <optional>

#include "interface/process_state.h"

namespace refsdig {
namespace {

// Static storage, so that making a registry never asks for memory; the
// slot's own destructor destroys it when the process ends.
std::optional<QuickResultCache>& CacheSlot() noexcept {
  static std::optional<QuickResultCache> slot;
  return slot;
}

std::optional<IdRegistry>& IdSlot() noexcept {
  static std::optional<IdRegistry> slot;
  return slot;
}

template <class Registry>
Registry& MadeOnFirstUse(std::optional<Registry>& slot) noexcept {
  if (!slot) slot.emplace();
  return *slot;
}

}  // namespace

QuickResultCache& GetQuickResultCache() noexcept { return MadeOnFirstUse(CacheSlot()); }
void ResetQuickResultCache() noexcept { GetQuickResultCache().Reset(); }

IdRegistry& GetIdRegistry() noexcept { return MadeOnFirstUse(IdSlot()); }
void ResetIdRegistry() noexcept { GetIdRegistry().Reset(); }

SearchRegistries SharedRegistries() noexcept { return {GetQuickResultCache(), GetIdRegistry()}; }

void DestroyRegistries() noexcept {
  CacheSlot().reset();
  IdSlot().reset();
}

void ReleaseProcessState() noexcept { DestroyRegistries(); }

}  // namespace refsdig
