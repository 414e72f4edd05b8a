// refsdig-mkimage: writes a synthetic ReFS disk image and its manifest.
//
//   refsdig-mkimage --preset demo OUT.img
//   refsdig-mkimage --preset history OUT.img
//   refsdig-mkimage --preset bench --files N [--size BYTES] [--sector-size N] OUT.img
//   refsdig-mkimage --from DESCRIPTION.json OUT.img
//
// --partition-table mbr|gpt puts a preset's volumes behind a partition table,
// --layout scattered spreads their metadata over each volume (a description
// says both itself). --version 3.14 (any 3.x) writes every volume in the 3.x
// layout, --cluster-size 4096|65536 with clusters of that size.
//
// Each writes OUT.img and OUT.manifest.json beside it.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tools/image_writer.h"

namespace {

using namespace refsdig::mkimage;

// Exit status for bad arguments, and also for a description that is too large or does not parse.
constexpr int kUsageError = 2;
// Exit status when the description cannot be read or the image cannot be written.
constexpr int kWriteError = 1;
// Far more than a description of a million files takes; a larger file is not one.
constexpr std::uint64_t kMaxDescriptionBytes = 256ull << 20;

// The command line after parsing. Exactly one of preset and from is set once ParseArguments has
// succeeded. The file count, file size and sector size reach the bench preset and no other source.
struct Options {
  std::string preset;
  std::string from;
  std::string output;
  std::uint64_t files = 1000;
  std::uint64_t size = 0;
  std::uint64_t seed = 1;
  std::uint32_t sector_size = 512;
  PartitionTable partition_table = PartitionTable::kNone;
  MetadataLayout layout = MetadataLayout::kWalkOrder;
  // Left empty, each volume keeps the version its preset or description gave it.
  std::optional<std::pair<std::uint8_t, std::uint8_t>> version;
  // Zero leaves each volume's own cluster size alone.
  std::uint32_t cluster_size = 0;
};

const char kUsage[] =
    "usage: refsdig-mkimage --preset demo|history [--seed S] [--partition-table mbr|gpt] [--layout "
    "L] OUT.img\n"
    "       refsdig-mkimage --preset bench --files N [--size BYTES] [--sector-size N] [--seed S]\n"
    "                       [--partition-table mbr|gpt] [--layout L] OUT.img\n"
    "       refsdig-mkimage --from DESCRIPTION.json OUT.img\n"
    "Any of them with --version MAJOR.MINOR (3.x: the 3.x layout, which has no deleted items,\n"
    "histories, damage or noise) and --cluster-size 4096|65536 (3.x only).\n"
    "BYTES takes a K, M, G or T suffix (powers of 1024). L is walk_order (the default) or "
    "scattered:\n"
    "metadata over the whole volume, as a long-used one has it. Writes OUT.img and "
    "OUT.manifest.json.\n";

// Reads a decimal count that must fill the whole text. Signs, leading blanks and fractions are
// refused: "1.5G" stops at the point, and ".5G" is no known suffix. With suffixes allowed, "4K"
// gives 4 << 10 = 4096.
std::optional<std::uint64_t> ParseCount(const std::string& text, bool with_suffix) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || rest == text.data()) return std::nullopt;
  std::string suffix(rest, end);
  if (suffix.empty()) return value;
  if (!with_suffix) return std::nullopt;
  static constexpr std::pair<const char*, int> kSuffixes[] = {{"K", 10},   {"KiB", 10}, {"M", 20},
                                                              {"MiB", 20}, {"G", 30},   {"GiB", 30},
                                                              {"T", 40},   {"TiB", 40}};
  for (const auto& [name, shift] : kSuffixes)
    if (suffix == name) {
      // Checked before shifting, because the shift would silently drop the high bits. For T the
      // largest count is 2^24 - 1, so 16777215T passes and 16777216T is refused.
      if (value > (UINT64_MAX >> shift)) return std::nullopt;
      return value << shift;
    }
  return std::nullopt;
}

// Returns nothing on a bad command line, after printing a specific message where there is one;
// main then adds the usage text. When an option is repeated, the last value wins.
std::optional<Options> ParseArguments(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Steps the loop index past the value so that it is not taken for the next argument. The
    // reference a still names the option, which the error message below relies on.
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    // Leaves the target untouched when the value is missing or is no count, so the default
    // survives until the error is reported.
    const auto count = [&](bool suffix, auto& out) {
      const auto text = value();
      const auto n = text ? ParseCount(*text, suffix) : std::nullopt;
      if (!n) return false;
      out = static_cast<std::remove_reference_t<decltype(out)>>(*n);
      return true;
    };
    bool ok = true;
    if (a == "--preset") {
      const auto v = value();
      ok = v.has_value();
      if (ok) o.preset = *v;
    } else if (a == "--from") {
      const auto v = value();
      ok = v.has_value();
      if (ok) o.from = *v;
    } else if (a == "--partition-table") {
      const auto v = value();
      const auto kind = v ? PartitionTableFromName(*v) : std::nullopt;
      // A name that stands for no table is refused too; leaving the option out is how to ask for
      // that.
      ok = kind.has_value() && *kind != PartitionTable::kNone;
      if (ok) o.partition_table = *kind;
    } else if (a == "--layout") {
      const auto v = value();
      ok = v && (*v == "walk_order" || *v == "scattered");
      if (ok)
        o.layout = *v == "scattered" ? MetadataLayout::kScattered : MetadataLayout::kWalkOrder;
    } else if (a == "--version") {
      const auto v = value();
      // A missing value and a value without a point both end as npos, which leaves major and minor
      // empty and fails the check. "3.14" gives 3 and 14, while "3.1.4" fails because "1.4" is not
      // a whole count. Both parts must fit a byte.
      const auto dot = v ? v->find('.') : std::string::npos;
      const auto major =
          dot != std::string::npos ? ParseCount(v->substr(0, dot), false) : std::nullopt;
      const auto minor = major ? ParseCount(v->substr(dot + 1), false) : std::nullopt;
      ok = minor && *major <= 255 && *minor <= 255;
      if (ok) o.version = {static_cast<std::uint8_t>(*major), static_cast<std::uint8_t>(*minor)};
    } else if (a == "--cluster-size") {
      ok = count(false, o.cluster_size) && (o.cluster_size == 4096 || o.cluster_size == 65536);
    } else if (a == "--files") {
      ok = count(false, o.files);
    } else if (a == "--size") {
      ok = count(true, o.size);
    } else if (a == "--seed") {
      ok = count(false, o.seed);
    } else if (a == "--sector-size") {
      ok = count(false, o.sector_size);
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      // Ends the program at once with success, so arguments after the help option are not looked
      // at.
      std::exit(0);
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << "unknown option " << a << "\n";
      return std::nullopt;
    } else if (o.output.empty()) {
      o.output = a;
    } else {
      std::cerr << "more than one output file\n";
      return std::nullopt;
    }
    if (!ok) {
      std::cerr << "option " << a << " needs a valid value\n";
      return std::nullopt;
    }
  }
  // Comparing the two empty() results refuses both cases at once: neither source given, or both.
  if (o.output.empty() || o.preset.empty() == o.from.empty()) return std::nullopt;
  if (!o.preset.empty() && o.preset != "demo" && o.preset != "history" && o.preset != "bench") {
    std::cerr << "unknown preset " << o.preset << "\n";
    return std::nullopt;
  }
  // Compares with the defaults, so naming walk_order explicitly beside a description passes.
  // Version and cluster size are not refused here, since they override a description as well.
  if (!o.from.empty() &&
      (o.partition_table != PartitionTable::kNone || o.layout != MetadataLayout::kWalkOrder)) {
    std::cerr << "a description names its own partition table and layout\n";
    return std::nullopt;
  }
  return o;
}

// Builds the disk description from a preset or a JSON file, applies the overrides, writes the
// image and prints a summary. The result is the process's exit status.
int RunCommand(const Options& o) {
  DiskDescription disk;
  if (o.preset == "demo") {
    disk = DemoPreset(o.seed, o.partition_table);
  } else if (o.preset == "history") {
    disk = HistoryPreset(o.seed, o.partition_table);
  } else if (o.preset == "bench") {
    disk = BenchPreset(o.files, o.size, o.seed, o.sector_size, o.partition_table, o.layout);
  } else {
    std::ifstream in(o.from, std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << o.from << "\n";
      return kWriteError;
    }
    // A regular file says its size up front; anything else is read only as far as the cap.
    std::error_code size_error;
    const auto size = std::filesystem::file_size(o.from, size_error);
    std::string text;
    // The error has to be tested first: on failure file_size returns the largest possible value,
    // and input such as a pipe would be rejected as too large.
    bool too_large = !size_error && size > kMaxDescriptionBytes;
    char chunk[1 << 16];
    // The last read usually comes up short and fails, yet gcount still counts its bytes, so they
    // are appended before the loop ends. The text can pass the cap by at most one 64 KiB chunk.
    while (!too_large && (in.read(chunk, sizeof chunk) || in.gcount() > 0)) {
      text.append(chunk, static_cast<std::size_t>(in.gcount()));
      too_large = text.size() > kMaxDescriptionBytes;
    }
    if (too_large) {
      std::cerr << o.from << ": a description is at most " << (kMaxDescriptionBytes >> 20)
                << " MiB\n";
      return kUsageError;
    }
    // Reaching the end sets the fail bit but not the bad bit, so this catches real read errors
    // alone.
    if (in.bad()) {
      std::cerr << "cannot read " << o.from << "\n";
      return kWriteError;
    }
    std::string error;
    auto parsed = DiskDescriptionFromJson(text, &error);
    if (!parsed) {
      std::cerr << error << "\n";
      return kUsageError;
    }
    disk = std::move(*parsed);
  }
  // BenchPreset was given the layout directly, and a description keeps its own, which leaves these
  // two presets to be set here.
  if (o.preset == "demo" || o.preset == "history")
    for (VolumeDescription& volume : disk.volumes) volume.metadata_layout = o.layout;
  // Applies to volumes from a preset and from a description alike, replacing what they said.
  for (VolumeDescription& volume : disk.volumes) {
    if (o.version) std::tie(volume.major_version, volume.minor_version) = *o.version;
    if (o.cluster_size != 0) volume.cluster_bytes = o.cluster_size;
  }
  const WriteOutcome out = WriteImage(disk, o.output);
  if (!out) {
    std::cerr << "refsdig-mkimage: " << out.error << "\n";
    return kWriteError;
  }
  std::size_t files = 0;
  // Counts from the manifest, adding 1 for each item that is a file and 0 for others.
  for (const ManifestVolume& v : out.manifest->volumes)
    for (const ManifestItem& item : v.items) files += item.type == ItemType::kFile;
  std::cout << "wrote " << o.output << " (" << out.manifest->image_bytes << " bytes, "
            << out.manifest->volumes.size() << " volume(s), " << files << " files) and "
            << ManifestPathFor(o.output).string() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = ParseArguments(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return kUsageError;
  }
  return RunCommand(*options);
}
