// A byte stream over memory that records every call, so tests can check
// that a saved form is one call per field.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "refsdig/byte_stream.h"

namespace refsdig::test {

class MemoryStream final : public IByteStream {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // A read of more bytes than remain copies nothing and returns 0.
  std::int64_t ReadBytes(void* destination, std::uint32_t count) override {
    readCalls_.push_back(count);
    if (count > bytes_.size() - position_) return 0;
    if (count) std::memcpy(destination, bytes_.data() + position_, count);
    position_ += count;
    return count;
  }

  std::int64_t WriteBytes(const void* source, std::uint32_t count) override {
    writeCalls_.push_back(count);
    const auto* bytes = static_cast<const std::uint8_t*>(source);
    bytes_.insert(bytes_.end(), bytes, bytes + count);
    return count;
  }

  [[nodiscard]] const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
  [[nodiscard]] const std::vector<std::uint32_t>& WriteCalls() const { return writeCalls_; }
  [[nodiscard]] const std::vector<std::uint32_t>& ReadCalls() const { return readCalls_; }
  [[nodiscard]] std::size_t Position() const { return position_; }
  void Rewind() { position_ = 0; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
  std::vector<std::uint32_t> writeCalls_;
  std::vector<std::uint32_t> readCalls_;
};

}  // namespace refsdig::test
