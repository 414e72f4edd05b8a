// Maps of an image's bytes in GNU ddrescue's mapfile form: heading comments,
// a status line, then contiguous blocks "POS SIZE STATUS", where '+' is a
// finished (read) block, '-' a bad-sector block, '*' and '/' failed blocks
// not yet narrowed, '?' a block never tried. The tool writes one of what a
// run read; and it reads one that a rescue of a failing disk left beside
// its image, whose blocks other than '+' hold no data of the disk.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "host/image/read_map.h"

namespace refsdig::host {

struct MapfileHeading {
  std::string program;      // "refsdig version 1.0"
  std::string commandLine;  // as run
  std::time_t started = 0;
  std::time_t now = 0;
};

// The mapfile of `ranges` (in image order, not overlapping, as a ReadMap
// gives them) over an image of `imageSize` bytes: the bytes no range covers
// are '?', and the blocks run from 0 to the image's end (or the last
// range's, if that lies further).
std::string MapfileText(const std::vector<StateRange>& ranges, std::uint64_t imageSize,
                        const MapfileHeading& heading);

// A mapfile is hostile input: these bound what is read of one.
constexpr std::size_t kMapfileMaxLineBytes = 4096;
constexpr std::size_t kMapfileMaxLines = std::size_t{1} << 21;
constexpr std::size_t kMapfileMaxBytes = std::size_t{64} << 20;

struct ParsedMapfile {
  // The blocks other than '+', merged: what the rescue did not read.
  std::vector<ImageRange> unrescued;
  std::uint64_t end = 0;      // where the last block ends
  std::uint64_t first = 0;    // where the first block begins
  std::string error;          // set when refused; then nothing else is
  std::size_t errorLine = 0;  // from 1; 0 when the refusal is of the whole
};

// Refuses, with the line, a line over kMapfileMaxLineBytes, more than
// kMapfileMaxLines lines, a number that does not fit 64 bits, a block that
// ends past 2^64, overlaps the previous one or leaves a gap after it, an
// unknown status, and a mapfile with no status line or no block.
ParsedMapfile ParseMapfile(std::string_view text);

}  // namespace refsdig::host
