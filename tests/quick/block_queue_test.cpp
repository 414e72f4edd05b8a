/*
 * Checks the order in which the block walk visits blocks and how a live sighting outranks a
 * deleted one. Schedule queues block numbers with a deleted flag, NextBlock takes them out, and
 * BeginVisit decides whether a visit decodes. Live sightings also go into the result cache that
 * the queue is given.
 */
#include "quick/block_queue.h"

#include <gtest/gtest.h>

#include "registry/quick_result_cache.h"

namespace refsdig {
namespace {

TEST(BlockQueue, VisitsBreadthFirstAndRevisitsBlocksFirstReachedThroughDeletedData) {
  QuickResultCache cache;
  BlockQueue queue(cache);
  // Zero means the queue is empty, so the loop below can end on it and block 0 can never be
  // queued.
  EXPECT_EQ(queue.NextBlock(), 0u);
  queue.Schedule(7, 0);
  queue.Schedule(5, 0);
  queue.Schedule(9, 1);
  queue.Schedule(9, 0);  // now reached live: scheduled again
  queue.Schedule(7, 1);  // already live: nothing
  queue.Schedule(0, 0);  // block 0 is never a table
  EXPECT_EQ(queue.DeletedFlag(9), 0u);
  EXPECT_EQ(queue.DeletedFlag(4), 1u) << "never scheduled";
  std::vector<std::uint64_t> order;
  for (std::uint64_t b = queue.NextBlock(); b != 0; b = queue.NextBlock()) order.push_back(b);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{7, 5, 9, 9}));

  EXPECT_TRUE(cache.IsLiveBlock(7));
  EXPECT_TRUE(cache.IsLiveBlock(9));
  EXPECT_FALSE(cache.IsLiveBlock(0));
}

TEST(BlockQueue, DeletedScheduleAloneRecordsNothing) {
  QuickResultCache cache;
  BlockQueue queue(cache);
  queue.Schedule(12, 1);
  EXPECT_FALSE(cache.IsLiveBlock(12));
  EXPECT_FALSE(cache.HasResults());
}

TEST(BlockQueue, ABlockIsDecodedLiveOnlyOnce) {
  QuickResultCache cache;
  BlockQueue queue(cache);
  queue.Schedule(9, 1);
  queue.Schedule(9, 0);
  // Both visits read flag 0; only the first decodes.
  EXPECT_TRUE(queue.BeginVisit(9, queue.DeletedFlag(9)));
  // The live visit above was remembered, so the second queue entry for block 9 is skipped.
  EXPECT_FALSE(queue.BeginVisit(9, queue.DeletedFlag(9)));
  EXPECT_TRUE(queue.BeginVisit(11, 1));
  EXPECT_TRUE(queue.BeginVisit(11, 1)) << "deleted visits are not remembered";
}

}  // namespace
}  // namespace refsdig
