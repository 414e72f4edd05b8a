/*
 * Checks that a disk described in JSON comes out like the same disk described in code, and that
 * faulty descriptions are refused with a message. The first test parses kDescription, builds its
 * twin with SameByBuilder, writes both images and compares their manifests. The other tests feed
 * the parser texts it must refuse, among them one nested too deeply, and one deep text that it
 * must accept. A field added to kDescription needs its counterpart in SameByBuilder, or the two
 * sides drift apart.
 */
#include <gtest/gtest.h>

#include "tests/tools/temp_folder.h"
#include "tools/image_writer.h"

namespace refsdig::mkimage {
namespace {

// In a raw string the "\n" of a.txt stays a backslash and an n, and the JSON parser turns it into
// the line break that the builder's text holds. Times appear in both accepted forms, a list of
// four and an object with named members.
constexpr const char* kDescription = R"({
  "sector_size": 4096, "seed": 7, "allow_metadata_in_tail": false,
  "noise": [{"first_sector": 0, "sector_count": 64, "kind": "random"}],
  "volumes": [{
    "first_sector": 256, "sector_count": 8192, "label": "Described", "label_nul": true,
    "major_version": 1, "minor_version": 2, "backup_boot_sector": true,
    "boot_name": "ReFS", "boot_signature": "FSRS", "file_record_header_length": 168,
    "branch_form": "largest_child_key", "object_key_form": "id_in_low_half", "noise_blocks": 2, "noise_kind": "blocks",
    "superblock_damage": "none", "checkpoint_damage": ["none", "body"], "metadata_layout": "scattered",
    "index_end": "last_element",
    "root": {
      "files": [
        {"name": "a.txt", "content": "hello\n", "attributes": 33,
         "times": [132539328000000000, 132539328000000001, 132539328000000002, 132539328000000003]},
        {"name": "b.bin", "content_hex": "00ff10", "record_value": 99, "seed": 5},
        {"name": "c.bin", "size": 100000, "fragments": 4, "extent_form": "child_blocks"},
        {"name": "d.bin", "size": 20000, "state": "deleted_in_slack"},
        {"name": "e.bin", "size": 30000, "reuses_blocks_of": "/d.bin"},
        {"name": "f.bin", "size": 16384, "runs": [[600, 1]]},
        {"name": "g.bin", "size": 40000, "history": [
          {"name": "g0.bin", "content_hex": "0102", "attributes": 1,
           "times": {"creation": 5, "modification": 6, "change": 7, "access": 8}, "rewrite": "new_blocks"},
          {"size": 70000, "seed": 9, "fragments": 3, "extent_form": "back_to_back_leaf", "reused_by": "/h.bin"},
          {"size": 100, "rewrite": "in_place"},
          {"name": "g1.bin"}]},
        {"name": "h.bin", "size": 50000}
      ],
      "directories": [
        {"name": "Sub", "object_id": 2000, "attributes": 22, "branch_form": "block_reference_key",
         "times": {"creation": 1, "modification": 2, "change": 3, "access": 4},
         "stale_copies": [{"files": [{"name": "old.txt", "size": 5}], "with_live_entries": false, "at_block": 700}],
         "directories": [{"name": "Gone", "state": "deleted_in_slack"}, {"name": "Lost", "state": "stale_copy_only"}]}
      ]
    }
  }]
})";

// Sets only what differs from the defaults of the description types. The JSON also spells out
// fields that are not set here, such as the versions, the boot names and the backup boot sector,
// so the comparison relies on those values being the defaults.
DiskDescription SameByBuilder() {
  DiskDescription disk;
  disk.sector_size = 4096;
  disk.seed = 7;
  // Sectors 0 to 63, which end well before the volume's first sector at 256.
  disk.noise.push_back({0, 64, NoiseKind::kRandomBytes});
  VolumeDescription& v = disk.volumes.emplace_back();
  v.first_sector = 256;
  v.sector_count = 8192;
  v.label = "Described";
  v.label_nul = true;
  v.branch_form = BranchForm::kLargestChildKey;
  v.object_key_form = ObjectKeyForm::kIdInLowHalf;
  v.noise_blocks = 2;
  // The JSON lists both checkpoints as "none" and "body"; only the second needs setting here.
  v.checkpoint_damage[1] = CheckpointDamage::kBody;
  v.metadata_layout = MetadataLayout::kScattered;
  v.index_end = layout::IndexEndForm::kLastElement;
  // Designated initializers must follow the order in which the members are declared, so a new
  // member has to be named at its place in that order.
  v.root.files.push_back({.name = "a.txt",
                          .content = "hello\n",
                          .attributes = 33,
                          .times = FileTimes{132539328000000000, 132539328000000001,
                                             132539328000000002, 132539328000000003}});
  // The length is given because the content starts with a zero byte, at which a string made from
  // the bare literal would end, leaving it empty.
  v.root.files.push_back(
      {.name = "b.bin", .content = std::string("\x00\xff\x10", 3), .record_value = 99, .seed = 5});
  v.root.files.push_back(
      {.name = "c.bin", .size = 100000, .fragments = 4, .extent_form = ExtentForm::kChildBlocks});
  v.root.files.push_back({.name = "d.bin", .size = 20000, .state = ItemState::kDeletedInSlack});
  // Takes over the blocks of the deleted d.bin, which is why the test expects `data_reused` on
  // d.bin.
  v.root.files.push_back({.name = "e.bin", .size = 30000, .reuses_blocks_of = "/d.bin"});
  v.root.files.push_back({.name = "f.bin", .size = 16384, .runs = {{600, 1}}});
  // The history runs from the oldest state to the newest, and the members outside it describe the
  // file as it ends up. An entry gives only what it sets: the third has just a size and a rewrite
  // form, the fourth just a name.
  v.root.files.push_back({.name = "g.bin",
                          .size = 40000,
                          .history = {{.name = "g0.bin",
                                       .content = std::string("\x01\x02"),
                                       .attributes = 1,
                                       .times = FileTimes{5, 6, 7, 8},
                                       .rewrite = VersionRewrite::kNewBlocks},
                                      {.size = 70000,
                                       .seed = 9,
                                       .fragments = 3,
                                       .extent_form = ExtentForm::kBackToBackLeaf,
                                       .reused_by = "/h.bin"},
                                      {.size = 100, .rewrite = VersionRewrite::kInPlace},
                                      {.name = "g1.bin"}}});
  v.root.files.push_back({.name = "h.bin", .size = 50000});
  DirectoryDescription& sub = v.root.directories.emplace_back();
  sub.name = "Sub";
  sub.object_id = 2000;
  sub.attributes = 22;
  sub.branch_form = BranchForm::kBlockReferenceKey;
  sub.times = FileTimes{1, 2, 3, 4};
  // Asks for a place of its own at block 700, which the test looks for as the first stale block.
  sub.stale_copies.push_back(
      {.files = {{.name = "old.txt", .size = 5}}, .with_live_entries = false, .at_block = 700});
  sub.directories.push_back({.name = "Gone", .state = ItemState::kDeletedInSlack});
  sub.directories.push_back({.name = "Lost", .state = ItemState::kStaleCopyOnly});
  return disk;
}

TEST(Description, WritesTheSameImageAsTheBuilder) {
  std::string error;
  const auto described = DiskDescriptionFromJson(kDescription, &error);
  ASSERT_TRUE(described) << error;
  test::TempFolder folder;
  const auto a = WriteImage(*described, folder / "a.img");
  const auto b = WriteImage(SameByBuilder(), folder / "b.img");
  ASSERT_TRUE(a) << a.error;
  ASSERT_TRUE(b) << b.error;
  // Comparing the manifests as text covers all their fields at once, and a mismatch prints both in
  // full.
  EXPECT_EQ(ManifestToJson(*a.manifest), ManifestToJson(*b.manifest));
  // Equal manifests would not show a field that both sides lost alike, so the checks from here on
  // hold one manifest against fixed values. The pointers from FindItem point into `a`, which has
  // to outlive them.
  const ManifestItem* sub = FindItem(a.manifest->volumes[0], "/Sub");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->object_id, 2000u);
  EXPECT_EQ(sub->times, (FileTimes{1, 2, 3, 4}));
  // The stale copy where it was asked for, then the four older copies of the root's leaf g.bin's
  // history left.
  ASSERT_EQ(a.manifest->volumes[0].stale_blocks.size(), 5u);
  EXPECT_EQ(a.manifest->volumes[0].stale_blocks[0], 700u);
  EXPECT_TRUE(FindItem(a.manifest->volumes[0], "/d.bin")->data_reused);
  const ManifestItem* g = FindItem(a.manifest->volumes[0], "/g.bin");
  ASSERT_TRUE(g);
  // The four history entries come first, g0.bin at 0 and g1.bin at 3, and the file's own state
  // makes five.
  ASSERT_EQ(g->versions.size(), 5u);
  EXPECT_EQ(g->versions[0].name, "g0.bin");
  EXPECT_EQ(g->versions[0].size, 2u);
  EXPECT_EQ(g->versions[0].times, (FileTimes{5, 6, 7, 8}));
  EXPECT_EQ(g->versions[0].attributes, 1u);
  // The second history entry asked for 3 fragments, and each becomes a run of its own.
  EXPECT_EQ(g->versions[1].runs.size(), 3u);
  EXPECT_EQ(g->versions[1].reused_by, "/h.bin");
  EXPECT_EQ(g->versions[3].name, "g1.bin");
}

// Each text but the last is valid JSON with one thing wrong, so a refusal can be put down to that
// alone. The faults are unknown fields, unknown words for a choice, values of the wrong type,
// lists of the wrong length, a missing sector count and numbers out of range. For example, 256 as
// a version and 300 as attributes do not fit in a byte, and "abc" has an odd number of hex digits.
TEST(Description, RefusesWhatItDoesNotKnow) {
  const char* cases[] = {
      R"({"volumes": [], "colour": 1})",
      R"({"volumes": [], "partition_table": "apm"})",
      R"({"volumes": [{"sector_count": 4096, "lable": "x"}]})",
      R"({"volumes": [{"sector_count": 4096, "object_key_form": "id_in_middle"}]})",
      R"({"volumes": [{"sector_count": 4096, "index_end": "after_last"}]})",
      R"({"volumes": [{"sector_count": 4096, "root": {"files": [{"name": "a", "sise": 1}]}}]})",
      R"({"volumes": [{"sector_count": 4096, "root": {"directories": [{"name": "a", "files": 3}]}}]})",
      R"({"volumes": [{"sector_count": 4096, "root": {"stale_copies": [{"file": []}]}}]})",
      R"({"volumes": [{"sector_count": 4096, "root": {"files": [{"name": "a", "state": "gone"}]}}]})",
      R"({"volumes": [{"sector_count": 4096, "root": {"files": [{"name": "a", "content_hex": "abc"}]}}]})",
      R"({"volumes": [{"sector_count": 4096, "root": {"files": [{"name": "a", "times": [1, 2, 3]}]}}]})",
      R"({"volumes": [{"sector_count": 4096, "checkpoint_damage": ["body"]}]})",
      R"({"volumes": [{"first_sector": 1}]})",
      R"({"volumes": [{"sector_count": "many"}]})",
      R"({"noise": [{"first_sector": 0, "sector_count": 1, "kind": "loud"}]})",
      R"({"volumes": [{"sector_count": -1}]})",
      R"({"volumes": [{"sector_count": 4096, "major_version": 256}]})",
      R"({"volumes": [{"sector_count": 4096, "root": {"files": [{"name": "a", "attributes": 300}]}}]})",
      R"({"volumes": [{"sector_count": 4096, "root": {"files": [{"name": "a", "size": 1.5}]}}]})",
      R"({"volumes": [{"sector_count": 4096, "root": {"files": [{"name": 7}]}}]})",
      R"({"volumes": [{"sector_count": 4096, "root": {"files": [{"name": "a", "runs": [[1]]}]}}]})",
      R"({"volumes": [{"sector_count": 4096, "backup_boot_sector": 1}]})",
      R"({"volumes": [{"sector_count": 4096, "metadata_layout": "random"}]})",
      R"({"volumes": [{"sector_count": 4096, "root": {"files": [{"name": "a", "history": {"size": 1}}]}}]})",
      R"({"volumes": [{"sector_count": 4096, "root": {"files": [{"name": "a", "history": [{"colour": 1}]}]}}]})",
      R"({"volumes": [{"sector_count": 4096, "root": {"files": [{"name": "a", "history": [{"rewrite": "sideways"}]}]}}]})",
      R"(not json)",
  };
  for (const char* text : cases) {
    // A new string for each text, so that a message left by an earlier one cannot satisfy the
    // check below.
    std::string error;
    EXPECT_FALSE(DiskDescriptionFromJson(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

// A description nested thousands of directories deep is refused while it is
// read, before anything walks its tree; a deep one within the cap is written.
TEST(Description, RefusesNestingBeyondItsCap) {
  // Builds `levels` directories named "d", each inside the one before, with "e" innermost. The
  // outermost "d" is the volume's root itself, so nested(1) gives a root with the single child
  // "e".
  const auto nested = [](int levels) {
    std::string text = R"({"volumes": [{"sector_count": 65536, "root": )";
    for (int i = 0; i < levels; ++i) text += R"({"name": "d", "directories": [)";
    text += R"({"name": "e"})";
    for (int i = 0; i < levels; ++i) text += "]}";
    // Closes the volume, the list of volumes and the disk, in that order; the loop above has
    // closed the directories.
    return text + "}]}";
  };
  std::string error;
  EXPECT_FALSE(DiskDescriptionFromJson(nested(100000), &error));
  // The wording shows that the cap refused the text, and not a syntax error in what `nested` put
  // together.
  EXPECT_NE(error.find("levels deep"), std::string::npos) << error;
  // The same generator at 200 levels must pass, which also shows that its text is well formed. The
  // image is then written, so the steps that walk the tree get to handle that depth too.
  const auto deep = DiskDescriptionFromJson(nested(200), &error);
  ASSERT_TRUE(deep) << error;
  test::TempFolder folder;
  const auto written = WriteImage(*deep, folder / "deep.img", false);
  ASSERT_TRUE(written) << written.error;
  EXPECT_EQ(written.manifest->volumes[0].items.size(),
            201u);  // the root, 199 levels below it, the innermost
}

}  // namespace
}  // namespace refsdig::mkimage
