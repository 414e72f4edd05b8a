// Writes names into test structures as they lie on disk.
#pragma once

#include <cstddef>
#include <string>

#include "tests/support/bytes.h"

namespace refsdig::test {

// `name` as UTF-16LE code units from `offset`.
inline Bytes& PutUtf16(Bytes& bytes, std::size_t offset, const std::u16string& name) {
  for (std::size_t i = 0; i < name.size(); ++i) bytes.Put<char16_t>(offset + 2 * i, name[i]);
  return bytes;
}

}  // namespace refsdig::test
