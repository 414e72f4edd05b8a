// `refsdig cat IMAGE (ID | PATH)`: one file's content to stdout.
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "host/command_line.h"
#include "host/content_copy.h"
#include "host/exit_code.h"

namespace refsdig::host {
namespace {

struct CatOptions {
  ImageOptions image;
  std::string which;
};

std::optional<std::int64_t> ParseId(const std::string& text) {
  std::int64_t id = 0;
  int base = 10;
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    base = 16;
    digits.remove_prefix(2);
  }
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id, base);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return id;
}

bool WriteToStdout(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return true;
}

int RunCat(const CatOptions& options) {
  std::unique_ptr<ImageSource> image = OpenOrComplain(options.image.image);
  if (!image) return kExitFailure;
  TerminalProgress progress(options.image.quiet);
  std::optional<SearchOutcome> outcome = SearchAsAsked(options.image, *image, progress, true);
  if (!outcome) return kExitFailure;
  const std::optional<std::int64_t> id = options.which.starts_with('/') ? std::nullopt : ParseId(options.which);
  if (!id && !options.which.starts_with('/')) {
    fmt::print(stderr, "refsdig: {} is neither an identifier nor a path from the root (/...)\n", options.which);
    return kExitUsage;
  }
  for (const PartitionListing& partition : outcome->partitions) {
    const std::optional<std::size_t> index =
        id ? partition.tree.FindId(*id) : partition.tree.FindPath(options.which);
    if (!index) continue;
    const Item& item = partition.tree.ItemAt(*index);
    if (item.IsDirectory()) {
      fmt::print(stderr, "refsdig: {} is a directory\n", partition.tree.PathOf(*index));
      return kExitFailure;
    }
    const CopyResult copy = CopyContent(*image, item, partition.geometry, WriteToStdout);
    if (copy.sinkFailed) {
      fmt::print(stderr, "refsdig: writing to stdout failed\n");
      return kExitFailure;
    }
    if (outcome->interrupted) return kExitInterrupted;
    if (!copy.complete) {
      fmt::print(stderr, "refsdig: {}: only {} of {} bytes could be read\n", partition.tree.PathOf(*index),
                 copy.written, item.size);
      return kExitIncomplete;
    }
    return kExitSuccess;
  }
  fmt::print(stderr, "refsdig: {} was not found\n", options.which);
  return outcome->interrupted ? kExitInterrupted : kExitFailure;
}

}  // namespace

Runner SetUpCat(CLI::App& app) {
  auto options = std::make_shared<CatOptions>();
  CLI::App* command = app.add_subcommand("cat", "write one file's content to stdout");
  AddImageOptionsTo(*command, options->image);
  command->add_option("FILE", options->which, "the file's identifier (as ls shows it) or its path from the root")
      ->required();
  return [options, command]() -> int { return command->parsed() ? RunCat(*options) : -1; };
}

}  // namespace refsdig::host
