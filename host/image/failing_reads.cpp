#include "host/image/failing_reads.h"

#include <utility>

namespace refsdig::host {
namespace {

std::vector<FailingReads>& Ranges() {
  static std::vector<FailingReads> ranges;
  return ranges;
}

class FailingImage final : public ImageSource {
 public:
  explicit FailingImage(std::unique_ptr<ImageSource> source) : source_(std::move(source)) {}

  std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    for (const FailingReads& range : Ranges()) {
      const bool touches = range.offset <= offset ? offset - range.offset < range.length
                                                  : range.offset - offset < out.size();
      if (touches) return std::nullopt;
    }
    return source_->ReadAt(offset, out);
  }
  [[nodiscard]] std::uint64_t Size() const override { return source_->Size(); }
  [[nodiscard]] std::optional<std::uint32_t> NativeSectorSize() const override {
    return source_->NativeSectorSize();
  }
  // No descriptor: a library reading by it would pass the ranges by.
  [[nodiscard]] std::string Kind() const override { return source_->Kind(); }

 private:
  std::unique_ptr<ImageSource> source_;
};

}  // namespace

void FailReadsIn(std::vector<FailingReads> ranges) { Ranges() = std::move(ranges); }

std::unique_ptr<ImageSource> WithFailingReads(std::unique_ptr<ImageSource> source) {
  if (Ranges().empty() || !source) return source;
  return std::make_unique<FailingImage>(std::move(source));
}

}  // namespace refsdig::host
