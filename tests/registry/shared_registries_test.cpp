/*
 * Checks that the two process-wide registries, the quick result cache and the id registry, each
 * stay one object across calls, can be reset apart from each other, and come back empty after
 * being destroyed. Their state outlives a test, so the fixture destroys both before and after each
 * one. Ids serve as the probe: a fresh registry gives 2 to the first object asked for and 3 to the
 * second.
 */
#include "registry/shared_registries.h"

#include <gtest/gtest.h>

namespace refsdig {
namespace {

class SharedRegistries : public ::testing::Test {
 protected:
  void SetUp() override { DestroyRegistries(); }
  void TearDown() override { DestroyRegistries(); }
};

TEST_F(SharedRegistries, AreOneObjectEachForTheProcess) {
  EXPECT_EQ(&GetQuickResultCache(), &GetQuickResultCache());
  EXPECT_EQ(&GetIdRegistry(), &GetIdRegistry());
  ASSERT_EQ(GetIdRegistry().NodeIdForObject(0x701), 2u);
  EXPECT_EQ(GetIdRegistry().NodeIdForObject(0x702), 3u) << "the next use sees the same registry";
}

TEST_F(SharedRegistries, ResetOneLeavesTheOther) {
  CReFSSearchedPartitionInfo record;
  GetQuickResultCache().SetPartitionCopy(&record);
  GetQuickResultCache().AddLiveId(2);
  ASSERT_EQ(GetIdRegistry().NodeIdForObject(0x701), 2u);

  ResetIdRegistry();
  EXPECT_TRUE(GetQuickResultCache().HasResults());
  EXPECT_TRUE(GetQuickResultCache().IsLiveId(2));
  EXPECT_NE(GetQuickResultCache().PartitionCopy(), nullptr);
  // Getting 2, which 0x701 held before the reset, shows that the numbering started over.
  EXPECT_EQ(GetIdRegistry().NodeIdForObject(0x705), 2u);

  ResetQuickResultCache();
  EXPECT_FALSE(GetQuickResultCache().HasResults());
  EXPECT_EQ(GetQuickResultCache().PartitionCopy(), nullptr);
  // 0x705 keeps its 2 and 0x706 gets the next id, so resetting the cache left the registry's
  // numbering alone.
  EXPECT_EQ(GetIdRegistry().NodeIdForObject(0x705), 2u);
  EXPECT_EQ(GetIdRegistry().NodeIdForObject(0x706), 3u);
}

TEST_F(SharedRegistries, AreMadeAfreshAfterBeingDestroyed) {
  CReFSSearchedPartitionInfo record;
  GetQuickResultCache().SetPartitionCopy(&record);
  ASSERT_EQ(GetIdRegistry().NodeIdForObject(0x701), 2u);
  ASSERT_EQ(GetIdRegistry().FileNodeId(0x701, 1, "f"), 0x60000001u);
  DestroyRegistries();
  EXPECT_FALSE(GetQuickResultCache().HasResults());
  EXPECT_EQ(GetQuickResultCache().PartitionCopy(), nullptr);
  EXPECT_EQ(GetIdRegistry().NodeIdForObject(0x705), 2u);
  // Another name gets the first file id again, so file numbering starts over along with object
  // ids.
  EXPECT_EQ(GetIdRegistry().FileNodeId(0x701, 1, "g"), 0x60000001u);
}

}  // namespace
}  // namespace refsdig
