// Seams on the reads of every image opened from here on, which the tests'
// driver sets: byte ranges that fail to read, as a disk's bad sectors do, to
// show the tool a failing disk; and a log of every read made, to show what a
// run read from the image and how often. Neither unless set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/image/image_source.h"

namespace refsdig::host {

struct FailingReads {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Before any image is opened.
void FailReadsIn(std::vector<FailingReads> ranges);
// Every read of an image opened later is appended to the file at `path` as
// one line "OFFSET LENGTH" (also from the children the tool forks), before
// it is tried, failing or not. Before any image is opened; an empty path
// logs nothing. False when the file cannot be opened.
bool LogReadsTo(const std::string& path);
// `source` as it is, or behind the seams set: a read that touches one of
// the failing ranges fails, and every read is logged.
std::unique_ptr<ImageSource> WithFailingReads(std::unique_ptr<ImageSource> source);

}  // namespace refsdig::host
