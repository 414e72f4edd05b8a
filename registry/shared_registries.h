// The two registries every search in the process shares. Each is made on
// first use and lives until the library is unloaded or the process ends.
// Neither is locked: only one search may run at a time in a process.
#pragma once

#include "registry/id_registry.h"
#include "registry/quick_result_cache.h"

namespace refsdig {

[[nodiscard]] QuickResultCache& GetQuickResultCache() noexcept;
void ResetQuickResultCache() noexcept;

[[nodiscard]] IdRegistry& GetIdRegistry() noexcept;
void ResetIdRegistry() noexcept;

// Destroys both, with all they hold. For the library's unload, which must
// not leave them to a teardown order it does not control; a later use
// makes them afresh.
void DestroyRegistries() noexcept;

}  // namespace refsdig
