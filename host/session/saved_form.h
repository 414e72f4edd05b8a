// Writing and reading the tool's own saved forms: fixed-width values in the
// machine's order, texts as a 32-bit length and their bytes. The reader
// takes the bytes as hostile: every load is bounded by what is left, and a
// count is refused when the bytes left cannot hold that many elements.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "host/base/le_bytes.h"

namespace refsdig::host {

class FormWriter {
 public:
  template <class T>
  void Put(T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out_.append(bytes, sizeof(T));
  }
  void PutText(const std::string& text) {
    Put(static_cast<std::uint32_t>(text.size()));
    out_.append(text);
  }
  void PutBytes(std::span<const std::uint8_t> bytes) {
    out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  [[nodiscard]] const std::string& Written() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads forward through the saved bytes; the first load that does not fit
// sets every later one to fail, so a run of loads is checked once.
class FormReader {
 public:
  explicit FormReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  template <class T>
  std::optional<T> Get() {
    if (failed_) return std::nullopt;
    const std::optional<T> value = LoadLE<T>(bytes_, at_);
    if (!value) return Fail<T>();
    at_ += sizeof(T);
    return value;
  }
  // A byte that is 0 or 1; anything else fails, so that a form loaded and
  // saved again gives the same bytes.
  std::optional<bool> GetFlag() {
    const std::optional<std::uint8_t> value = Get<std::uint8_t>();
    if (!value) return std::nullopt;
    if (*value > 1) return Fail<bool>();
    return *value == 1;
  }
  std::optional<std::string> GetText() {
    const std::optional<std::uint32_t> length = Get<std::uint32_t>();
    if (!length) return std::nullopt;
    if (*length > Left()) return Fail<std::string>();
    std::string text(reinterpret_cast<const char*>(bytes_.data() + at_), *length);
    at_ += *length;
    return text;
  }
  // `out.size()` bytes as they stand.
  bool GetBytes(std::span<std::uint8_t> out) {
    if (failed_ || out.size() > Left()) {
      failed_ = true;
      return false;
    }
    std::memcpy(out.data(), bytes_.data() + at_, out.size());
    at_ += out.size();
    return true;
  }
  // A count of elements of at least `each` bytes, refused when the bytes
  // left cannot hold that many.
  std::optional<std::size_t> GetCount(std::size_t each) {
    const std::optional<std::uint64_t> count = Get<std::uint64_t>();
    if (!count) return std::nullopt;
    if (*count > Left() / each) return Fail<std::size_t>();
    return static_cast<std::size_t>(*count);
  }
  [[nodiscard]] std::size_t Left() const { return bytes_.size() - at_; }
  [[nodiscard]] std::size_t At() const { return at_; }
  [[nodiscard]] bool Failed() const { return failed_; }
  // Marks the form refused for a value the loads themselves accept.
  void Refuse() { failed_ = true; }

 private:
  template <class T>
  std::optional<T> Fail() {
    failed_ = true;
    return std::nullopt;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

}  // namespace refsdig::host
