// A row of the ReFS 3.x object table: an object (a table) by its id and the
// page reference of its root.
// - key: 16 bytes, 8 zero then the object id (libfsrefs documentation,
//   object record key; the 3.14 page in the shared fixtures);
// - value: a 32-byte prefix, then the page reference (libfsrefs
//   documentation, object record value format version 3, and the 3.14
//   page; libfsrefs's own 3.x code reads the reference at +0 and so lists
//   nothing). Rows may carry bytes after the reference (the root
//   directory's and 0x520's carry 8).
#pragma once

#include <cstdint>
#include <optional>

#include "format/struct_base.h"
#include "format/v3_layout.h"
#include "format/v3_page_reference.h"

namespace refsdig {

class CReFSV3ObjectRow final : public IReFSStructBase {
 public:
  static constexpr char kStructure[] = "3.x object row";
  static constexpr std::uint32_t kKeySize = 16;
  static constexpr std::size_t kKeyObjectIdAt = 8;  // u64, in the key
  static constexpr std::size_t kReferenceAt = 32;   // the page reference, in the value
  static constexpr std::uint32_t kSize = kReferenceAt + CReFSV3PageReference::kFixedSize;

  void SetLayout(const V3Layout& layout) { layout_ = &layout; }

  // Decoded from exactly the row's value: call Parse with it, not DecodeAt.
  std::int32_t Parse(ByteView value) override;
  [[nodiscard]] std::uint32_t GetSize() const override { return kSize; }
  [[nodiscard]] const char* StructureName() const override { return kStructure; }

  [[nodiscard]] const CReFSV3PageReference& Reference() const { return reference_; }

 private:
  [[nodiscard]] FieldRefusal BrokenRule() const override { return refusal_; }
  void RefuseUnparsed() override {
    valid_ = 0;
    refusal_ = {};
  }

  const V3Layout* layout_ = nullptr;
  CReFSV3PageReference reference_;
  FieldRefusal refusal_;
};

// The object id in an object row's key; none when the key is not 16 bytes.
[[nodiscard]] std::optional<std::uint64_t> V3ObjectKeyId(ByteView key);

}  // namespace refsdig
