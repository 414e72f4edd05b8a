// The properties of one found directory or file: name, size, attributes,
// time stamps, deleted flag, data runs. Shared by the property classes of
// several file systems, so hosts may implement it too; everything a class
// derived from it needs is inline here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "refsdig/byte_stream.h"
#include "refsdig/data_run_list.h"

namespace refsdig {

// What GetFileSystemKind reports, per property class.
constexpr std::int32_t kPropertiesKindNTFS = 0;
constexpr std::int32_t kPropertiesKindFAT = 1;
constexpr std::int32_t kPropertiesKindExt = 2;
constexpr std::int32_t kPropertiesKindRaw = 3;
constexpr std::int32_t kPropertiesKindExFat = 4;
constexpr std::int32_t kPropertiesKindReFS = 6;

// Windows file attribute bits.
constexpr std::uint16_t kAttributeDirectory = 0x10;

// Reference counted: made with a count of 1, destroyed by the Release that
// brings it to 0. Save and Load return 0 without a stream; a Load also
// returns 0 when it stopped at a read that did not deliver its full count
// (the fields read before it keep their new values).
class IFileProperties {
 public:
  IFileProperties(const IFileProperties&) = delete;
  IFileProperties& operator=(const IFileProperties&) = delete;

  // The order of the virtual operations below is the interface.
  virtual std::uint16_t GetNameLength() = 0;
  virtual void SetName(const char* name) = 0;
  virtual const char* GetName() = 0;  // may be none
  virtual std::uint64_t GetSize() = 0;
  virtual std::uint16_t GetAttributes() = 0;
  virtual std::string GetTimeText() = 0;
  // Each stores its FILETIME at `out` and returns `out`.
  virtual std::uint64_t* GetCreationTime(std::uint64_t* out) = 0;
  virtual std::uint64_t* GetModificationTime(std::uint64_t* out) = 0;
  virtual std::uint64_t* GetAccessTime(std::uint64_t* out) = 0;
  virtual std::uint8_t IsDeleted() = 0;
  virtual void SetDeleted(std::uint8_t deleted) = 0;
  // A new list on every call, the caller's to destroy; none without runs.
  virtual IDataRunList* CreateDataRunList() = 0;
  virtual std::uint32_t GetFieldMask() = 0;
  virtual std::uint8_t GetMark() = 0;
  virtual std::uint8_t ExchangeMark(std::uint8_t mark) = 0;
  virtual std::int32_t Save(IByteStream* stream) = 0;
  virtual std::int32_t GetFileSystemKind() = 0;
  virtual std::int32_t Load(IByteStream* stream) = 0;
  virtual void GetFileType(std::int32_t* /*code*/, std::string* /*text*/) {}
  virtual void GetRawValues(std::uint64_t* /*first*/, std::uint64_t* /*second*/) {}
  virtual std::uint8_t GetExtraFlag() { return 0; }
  virtual void ReplaceDataRuns(IDataRunList* /*list*/, std::uint64_t /*size*/) {}

  // Returns the new count.
  std::uint32_t AddRef() noexcept { return Count().fetch_add(1, std::memory_order_relaxed) + 1; }
  // Returns the new count; at 0 the object is gone.
  std::uint32_t Release() noexcept {
    const std::uint32_t left = Count().fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  IFileProperties() = default;
  // Only Release destroys properties.
  virtual ~IFileProperties() = default;

 private:
  std::atomic_ref<std::uint32_t> Count() noexcept {
    return std::atomic_ref<std::uint32_t>(referenceCount_);
  }

  // The first data member: hosts find the count right after the table of
  // virtual operations.
  alignas(std::atomic_ref<std::uint32_t>::required_alignment) std::uint32_t referenceCount_ = 1;
};

// Owns one reference.
struct ReleaseRef {
  void operator()(IFileProperties* properties) const noexcept { properties->Release(); }
};
using PropertiesRef = std::unique_ptr<IFileProperties, ReleaseRef>;

}  // namespace refsdig
