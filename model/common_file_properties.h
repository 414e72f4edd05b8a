// What the property classes of the other file systems share: a size,
// attributes, three time stamps, a deleted flag and at most one run blob.
// It adds no virtual operation, so the derived classes keep the slot order
// of IFileProperties.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "model/run_blob.h"
#include "refsdig/file_properties.h"

namespace refsdig {

template <class T>
using PropertiesRefTo = std::unique_ptr<T, ReleaseRef>;

// A new object with a reference count of 1, or none when memory runs out.
template <class T>
PropertiesRefTo<T> MakeProperties() noexcept {
  return PropertiesRefTo<T>(new (std::nothrow) T);
}

class CCommonFileProperties : public IFileProperties {
 public:
  std::uint64_t GetSize() override { return size_; }
  std::uint16_t GetAttributes() override { return attributes_; }
  REFSDIG_GET_TIME_TEXT(std::string_view())
  std::uint64_t* GetCreationTime(std::uint64_t* out) override { return Store(out, creation_); }
  std::uint64_t* GetModificationTime(std::uint64_t* out) override {
    return Store(out, modification_);
  }
  std::uint64_t* GetAccessTime(std::uint64_t* out) override { return Store(out, access_); }
  std::uint8_t IsDeleted() override { return deleted_; }
  void SetDeleted(std::uint8_t deleted) override { deleted_ = deleted; }
  IDataRunList* CreateDataRunList() override { return DecodeRunBlob(runs_.get()).release(); }

  // Hosts fill these fields; the library only keeps, saves and loads them.
  void SetAttributes(std::uint16_t attributes) { attributes_ = attributes; }
  void SetSize(std::uint64_t size) { size_ = size; }
  void SetTimes(std::uint64_t creation, std::uint64_t modification, std::uint64_t access) {
    creation_ = creation;
    modification_ = modification;
    access_ = access;
  }
  void SetRuns(RunBlobPtr runs) { runs_ = std::move(runs); }
  [[nodiscard]] const RunBlob* Runs() const { return runs_.get(); }

 protected:
  CCommonFileProperties() = default;
  ~CCommonFileProperties() = default;

  static std::uint64_t* Store(std::uint64_t* out, std::uint64_t value) {
    if (out) *out = value;
    return out;
  }

  // Size, attributes, creation, modification and access time, deleted.
  void SaveSizeToDeleted(IByteStream& stream) const;
  [[nodiscard]] bool LoadSizeToDeleted(IByteStream& stream);

  std::uint64_t size_ = 0;
  std::uint16_t attributes_ = 0;
  std::uint64_t creation_ = 0;
  std::uint64_t modification_ = 0;
  std::uint64_t access_ = 0;
  std::uint8_t deleted_ = 0;
  RunBlobPtr runs_;
};

}  // namespace refsdig
