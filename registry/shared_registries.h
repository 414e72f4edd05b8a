// The two registries every search in the process shares. Each is made on
// first use and lives until the library is unloaded or the process ends.
// Neither is locked: only one search may run at a time in a process.
//
// They are process-wide because the interface hands a quick search's
// findings to a later complete search on another controller; inside a
// search they travel in its context, bound once where it begins.
#pragma once

#include "registry/id_registry.h"
#include "registry/quick_result_cache.h"

namespace refsdig {

// The registries one search reads and fills.
struct SearchRegistries {
  QuickResultCache& cache;
  IdRegistry& ids;
};

// The process-wide pair, made on first use.
[[nodiscard]] SearchRegistries SharedRegistries() noexcept;

[[nodiscard]] QuickResultCache& GetQuickResultCache() noexcept;
void ResetQuickResultCache() noexcept;

[[nodiscard]] IdRegistry& GetIdRegistry() noexcept;
void ResetIdRegistry() noexcept;

// Destroys both, with all they hold. For the library's unload, which must
// not leave them to a teardown order it does not control; a later use
// makes them afresh, but a controller bound to the old ones must be gone.
void DestroyRegistries() noexcept;

}  // namespace refsdig
