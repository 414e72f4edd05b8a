// What the host-side fuzz targets hold the tool's names to, and how a
// target reports that one was broken: the bytes in hex, then an abort,
// which the fuzzer and the replay driver both take as a finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "host/base/text_escape.h"
#include "host/recovery/safe_name.h"

namespace refsdig::fuzz {

[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: \"", what);
  for (const char c : detail) std::fprintf(stderr, "\\x%02x", static_cast<unsigned char>(c));
  std::fprintf(stderr, "\"\n");
  std::abort();
}

// One component that cannot leave its folder: not empty, "." or "..", no
// separator or control character, valid UTF-8, at most 255 bytes.
inline void CheckComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") Fail("not a name of its own", name);
  if (name.size() > host::kMaxNameBytes) Fail("longer than a file system takes", name);
  for (std::string_view rest = name; !rest.empty();) {
    const auto c = static_cast<unsigned char>(rest[0]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F)
      Fail("separator or control character", name);
    const std::size_t length = host::Utf8SequenceLength(rest);
    if (length == 0) Fail("invalid UTF-8", name);
    rest.remove_prefix(length);
  }
}

}  // namespace refsdig::fuzz
