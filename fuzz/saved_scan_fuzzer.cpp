// A host file given to --scan: a saved scan of the tool's own, loaded from
// the input. The input's last 32 bytes are first set to the digest of the
// rest, as a saved scan's are, so that the mutations reach the form behind
// the digest; the input as it came is loaded too, and must be refused
// unless it already was whole. What loads must save again to the same
// bytes: nothing of a file is dropped, changed or made up on the way in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/session/saved_scan.h"
#include "tools/sha256.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "saved scan: %s\n", what);
  std::abort();
}

void LoadAndSaveAgain(std::span<const std::uint8_t> bytes) {
  std::string problem;
  const std::optional<refsdig::host::SavedScan> loaded = refsdig::host::LoadScan(bytes, problem);
  if (!loaded) {
    if (problem.empty()) Fail("a refusal without a reason");
    return;
  }
  const std::string again =
      refsdig::host::SaveScan(loaded->stamp, loaded->imagePath, loaded->outcome);
  if (again.size() != bytes.size() ||
      !std::equal(again.begin(), again.end(), bytes.begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
    Fail("a loaded scan saved again differs from the bytes it was loaded from");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  LoadAndSaveAgain(input);
  constexpr std::size_t kDigest = refsdig::host::kSavedScanDigestBytes;
  if (size < kDigest) return 0;
  std::vector<std::uint8_t> sealed(input.begin(), input.end());
  refsdig::mkimage::Sha256 sha;
  sha.Update(input.first(size - kDigest));
  const auto digest = sha.Finish();
  std::copy(digest.begin(), digest.end(), sealed.end() - kDigest);
  LoadAndSaveAgain(sealed);
  return 0;
}
