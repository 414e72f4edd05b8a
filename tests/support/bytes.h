// A growable byte buffer for building structures in tests, one field at a
// time, and the real structures kept outside the repository.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace refsdig::test {

struct Bytes {
  std::vector<std::uint8_t> b;

  explicit Bytes(std::size_t size = 0) : b(size) {}

  template <class T>
  Bytes& Put(std::size_t offset, T value) {
    if (b.size() < offset + sizeof value) b.resize(offset + sizeof value);
    std::memcpy(b.data() + offset, &value, sizeof value);
    return *this;
  }
  Bytes& PutText(std::size_t offset, const std::string& text) {
    if (b.size() < offset + text.size()) b.resize(offset + text.size());
    std::memcpy(b.data() + offset, text.data(), text.size());
    return *this;
  }
  template <class T>
  [[nodiscard]] T Get(std::size_t offset) const {
    T value;
    std::memcpy(&value, b.data() + offset, sizeof value);
    return value;
  }
  [[nodiscard]] const std::uint8_t* data() const { return b.data(); }
  [[nodiscard]] std::size_t size() const { return b.size(); }
};

// The folder of real ReFS structures, or none when this checkout has no
// such folder beside it.
std::optional<std::filesystem::path> RealFixturesFolder();
// The bytes of one real structure; empty when it cannot be read.
std::vector<std::uint8_t> ReadRealFixture(const std::string& name);

}  // namespace refsdig::test
