/*
 * Checks the packed system version against the system's own report, and calls the DLL's entry
 * point directly to see which notifications destroy the shared registries. The registries are
 * process-wide, so each DllMain test destroys them before it starts and after it ends.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/windows_api.h"
#include "registry/shared_registries.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID);

namespace refsdig {
namespace {

TEST(GetVersion, PacksWhatTheSystemReports) {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ASSERT_TRUE(::GetVersionExW(&info));
#pragma GCC diagnostic pop
  const std::uint32_t packed = platform::GetVersion();
  // Major version in the low byte, minor in the next: 6.1 packs as 0x0106 in the low 16 bits.
  EXPECT_EQ(packed & 0xFF, info.dwMajorVersion);
  EXPECT_EQ((packed >> 8) & 0xFF, info.dwMinorVersion);
}

// Gives each registry something to forget, and tells whether they still
// hold it.
void FillRegistries() {
  ASSERT_EQ(GetIdRegistry().NodeIdForObject(0x701), 2u);
  GetQuickResultCache().AddLiveId(2);
}
bool RegistriesKeptWhatTheyHeld() {
  // The live id is what shows a loss: a registry made afresh gives 0x701 the id 2 again, as
  // FillRegistries expects.
  return GetQuickResultCache().IsLiveId(2) && GetIdRegistry().NodeIdForObject(0x701) == 2u;
}

TEST(DllMain, OnlyProcessDetachDestroysTheRegistries) {
  struct Case {
    const char* name;
    DWORD reason;
    bool kept;
  };
  const Case kCases[] = {
      {"thread attach", DLL_THREAD_ATTACH, true},
      {"thread detach", DLL_THREAD_DETACH, true},
      {"process detach", DLL_PROCESS_DETACH, false},
  };
  for (const Case& c : kCases) {
    // Starting empty makes 0x701 the first object numbered, hence id 2.
    DestroyRegistries();
    FillRegistries();
    EXPECT_TRUE(DllMain(nullptr, c.reason, nullptr)) << c.name;
    EXPECT_EQ(RegistriesKeptWhatTheyHeld(), c.kept) << c.name;
  }
  DestroyRegistries();
}

TEST(DllMain, DetachWithNoRegistriesMadeIsHarmless) {
  DestroyRegistries();
  EXPECT_TRUE(DllMain(nullptr, DLL_PROCESS_DETACH, nullptr));
  EXPECT_TRUE(DllMain(nullptr, DLL_PROCESS_DETACH, nullptr));
  EXPECT_EQ(GetIdRegistry().NodeIdForObject(0x705), 2u) << "made afresh on the next use";
  DestroyRegistries();
}

}  // namespace
}  // namespace refsdig
