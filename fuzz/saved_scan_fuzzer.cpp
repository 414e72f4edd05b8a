// A host file given to --scan: a saved scan of the tool's own, loaded from
// the input. The input's last 32 bytes are first set to the digest of the
// rest, as a saved scan's are, so that the mutations reach the form behind
// the digest; the input as it came is loaded too, and must be refused
// unless it already was whole. What loads must save again to the same
// bytes: nothing of a file is dropped, changed or made up on the way in.
// The same input is read as the journal `scan --resume` goes on from, as it
// came and with the digests of its header and of each record it holds set
// right: every record read must write back to its own bytes, and a refusal
// must say why.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/base/le_bytes.h"
#include "host/session/saved_scan.h"
#include "host/session/scan_journal.h"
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

bool SameBytes(const std::string& written, std::span<const std::uint8_t> bytes) {
  return written.size() == bytes.size() &&
         std::equal(written.begin(), written.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

void ReadJournal(std::span<const std::uint8_t> bytes) {
  using refsdig::host::JournalReader;
  JournalReader reader(
      [bytes](std::uint64_t offset, std::span<std::uint8_t> out) {
        if (offset > bytes.size() || out.size() > bytes.size() - offset) return false;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
        return true;
      },
      bytes.size());
  std::string problem;
  const std::optional<refsdig::host::JournalShape> shape = reader.ReadShape(problem);
  if (!shape) {
    if (problem.empty()) Fail("a journal refused without a reason");
    return;
  }
  const std::string header = refsdig::host::EncodeJournalShape(*shape);
  if (header.size() > bytes.size() || !SameBytes(header, bytes.first(header.size())))
    Fail("a journal's header read differs from its bytes");
  refsdig::host::JournalFeed feed;
  for (;;) {
    const std::uint64_t start = reader.GoodBytes();
    const JournalReader::Next next = reader.ReadFeed(feed, problem);
    if (next == JournalReader::Next::kRefused && problem.empty())
      Fail("a journal's record refused without a reason");
    if (next != JournalReader::Next::kFeed) return;
    const std::uint64_t end = reader.GoodBytes();
    if (end <= start || end > bytes.size() ||
        !SameBytes(refsdig::host::EncodeJournalFeed(feed), bytes.subspan(start, end - start)))
      Fail("a journal's record read differs from its bytes");
  }
}

// The digests of a journal's header and records made right, as far as the
// lengths the records give lead.
std::vector<std::uint8_t> SealJournal(std::span<const std::uint8_t> input) {
  constexpr std::size_t kDigest = 32;
  constexpr std::size_t kHeader = 137;
  constexpr std::size_t kHead = 12;
  std::vector<std::uint8_t> sealed(input.begin(), input.end());
  const auto seal = [&sealed](std::size_t from, std::size_t length) {
    refsdig::mkimage::Sha256 sha;
    sha.Update(std::span<const std::uint8_t>(sealed).subspan(from, length));
    const auto digest = sha.Finish();
    std::copy(digest.begin(), digest.end(),
              sealed.begin() + static_cast<std::ptrdiff_t>(from + length));
  };
  if (sealed.size() < kHeader) return sealed;
  seal(0, kHeader - kDigest);
  for (std::size_t at = kHeader; sealed.size() - at >= kHead + kDigest;) {
    const std::uint64_t length = refsdig::host::LoadLE<std::uint64_t>(sealed, at + 4).value_or(0);
    if (length > sealed.size() - at - kHead - kDigest) break;
    seal(at, kHead + static_cast<std::size_t>(length));
    at += kHead + static_cast<std::size_t>(length) + kDigest;
  }
  return sealed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  LoadAndSaveAgain(input);
  ReadJournal(input);
  ReadJournal(SealJournal(input));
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
