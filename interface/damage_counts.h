// The damage report behind both searches: the sink their decoders tell
// every refusal of on-disk data, and the counts the host reads. A few
// integers per kind and the first refusals in full, so counting costs
// nothing a search would notice.
#pragma once

#include <array>
#include <cstdint>

#include "interface/field_refusal.h"
#include "refsdig/damage_report.h"

namespace refsdig {

// Where a refusal is told. Decoders take it through their search's
// context, so a test can listen in without a controller.
class DamageSink {
 public:
  // `block` is the metadata block the refused structure lies in, and
  // `why.at` the byte of that block where the broken field begins.
  virtual void Refused(DamageKind kind, std::uint64_t block, const FieldRefusal& why) = 0;

 protected:
  ~DamageSink() = default;
};

// Where the refusals of one structure's parts go: the sink and the block
// they lie in, or nowhere for data whose refusals are expected (the
// remnants of deleted entries, blocks reached only through them).
struct RefusalPlace {
  DamageSink* sink = nullptr;
  std::uint64_t block = 0;

  void Refused(DamageKind kind, const FieldRefusal& why) const {
    if (sink) sink->Refused(kind, block, why);
  }
};

class DamageCounts final : public DamageSink, public IDamageReport {
 public:
  void Refused(DamageKind kind, std::uint64_t block, const FieldRefusal& why) override;
  std::uint64_t GetRefusalCount(DamageKind kind) override;
  std::uint32_t GetRefusedBlocks(DamageKind kind, std::uint64_t* blocks,
                                 std::uint32_t capacity) override;
  std::uint32_t GetRefusalDetails(DamageKind kind, DamageRefusal* refusals,
                                  std::uint32_t capacity) override;

  // Forgets every count, for a new search.
  void Clear();
  [[nodiscard]] std::uint64_t Total() const;

 private:
  struct Kind {
    std::uint64_t count = 0;
    std::uint32_t kept = 0;
    std::uint32_t detailed = 0;
    std::array<std::uint64_t, kDamageBlocksKept> blocks{};
    std::array<DamageRefusal, kDamageRefusalsKept> refusals{};
  };
  std::array<Kind, kDamageKindCount> kinds_{};
};

}  // namespace refsdig
