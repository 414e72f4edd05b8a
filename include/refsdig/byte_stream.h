// The host's stream for saved forms: one call per field, little-endian.
#pragma once

#include <cstdint>

namespace refsdig {

class IByteStream {
 public:
  // Slots the library never calls; hosts may give them any meaning.
  virtual void Reserved0() {}
  virtual void Reserved1() {}
  virtual void Reserved2() {}
  virtual void Reserved3() {}
  virtual void Reserved4() {}
  virtual void Reserved5() {}
  virtual void Reserved6() {}
  virtual void Reserved7() {}
  virtual void Reserved8() {}
  virtual void Reserved9() {}
  virtual void Reserved10() {}
  virtual void Reserved11() {}
  virtual void Reserved12() {}

  virtual std::int64_t ReadBytes(void* destination, std::uint32_t count) = 0;
  virtual std::int64_t WriteBytes(const void* source, std::uint32_t count) = 0;

 protected:
  ~IByteStream() = default;
};

}  // namespace refsdig
