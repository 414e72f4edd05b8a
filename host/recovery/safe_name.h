// File names for recovery. Names from disk are hostile: separators, "..",
// NUL and control characters, invalid UTF-8 and over-long names must never
// decide where a file is written. The original name is kept elsewhere (in
// recovered.jsonl); what lands on disk is a safe stand-in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace refsdig::host {

// Longest name most Linux file systems take, in bytes.
constexpr std::size_t kMaxNameBytes = 255;

// Never empty, never "." or "..", no '/', '\\', NUL, control character or
// invalid UTF-8 (each such byte becomes '_'), at most kMaxNameBytes bytes,
// cut at a character boundary and keeping a short extension.
std::string SafeName(std::string_view name);

// The n-th stand-in (n >= 2) for a safe name that is taken: "a~2.txt",
// "a~3.txt", ...; still at most kMaxNameBytes bytes.
std::string NumberedName(const std::string& safeName, unsigned n);

}  // namespace refsdig::host
