// What the library keeps for the whole process, seen from its entry point,
// which sits below the subsystems that keep it.
#pragma once

namespace refsdig {

// Destroys every process-wide object the library made. Called when the
// library is unloaded, which must not leave them to a teardown order it
// does not control; a later use makes them afresh. Defined by the
// subsystem that owns them.
void ReleaseProcessState() noexcept;

}  // namespace refsdig
