// The profiler's table of the program's objects on its own: a handle is kept
// within a bounded probe of its home entry, so that a crowded or full table
// costs each call the same few steps and counts what it cannot keep.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "profiler_objects.h"

namespace {

using namespace m3dtools;

// `count` handles (8-byte aligned, as objects are) whose home entry is `home`.
std::vector<std::uintptr_t> handles_at(std::size_t home, std::size_t count) {
  std::vector<std::uintptr_t> found;
  for (std::uintptr_t key = 0x10000; found.size() < count; key += 8)
    if (home_of(key) == home) found.push_back(key);
  return found;
}

const void* as_handle(std::uintptr_t key) { return reinterpret_cast<const void*>(key); }

TEST(ProfilerObjects, AHandlePastItsProbeIsCountedAndChangesNoOtherEntry) {
  start_objects();
  // One home in the middle of the table, and the last entry, whose probe
  // goes on at the first.
  std::uint64_t untracked = 0;
  for (std::size_t home : {std::size_t(1000), kObjectCapacity - 1}) {
    SCOPED_TRACE(home);
    std::vector<std::uintptr_t> keys = handles_at(home, kProbeLength + 1);
    for (std::size_t i = 0; i < kProbeLength; ++i)
      ASSERT_NE(note_created(as_handle(keys[i]), ObjectType::mem, 7), nullptr) << i;
    // The table is nearly empty, but the handle's probe is full.
    EXPECT_EQ(note_created(as_handle(keys.back()), ObjectType::mem, 7), nullptr);
    EXPECT_EQ(untracked_objects(), ++untracked);
    EXPECT_EQ(find_object(as_handle(keys.back())), nullptr);
    note_retained(as_handle(keys.back()));
    note_released(as_handle(keys.back()));
    note_released(as_handle(keys.back()));
    // Every kept handle is found where it was put, with its own count.
    note_retained(as_handle(keys[kProbeLength - 1]));
    for (std::size_t i = 0; i < kProbeLength; ++i) {
      ObjectEntry* e = find_object(as_handle(keys[i]));
      ASSERT_NE(e, nullptr) << i;
      EXPECT_EQ(e->refs.load(), i == kProbeLength - 1 ? 2 : 1) << i;
    }
    // Released, an entry stays its handle's: the probe is as full as before.
    note_released(as_handle(keys[0]));
    EXPECT_EQ(note_created(as_handle(keys.back()), ObjectType::mem, 7), nullptr);
    EXPECT_EQ(untracked_objects(), ++untracked);
    ASSERT_NE(note_created(as_handle(keys[0]), ObjectType::event, 9), nullptr) << "made again at the same address";
  }
  std::size_t live = 0;
  for_each_live_object([&](const ObjectEntry&) { ++live; });
  EXPECT_EQ(live, 2 * kProbeLength);
}

// Without the leak report retains and releases are not counted, so an
// object's entry can still say "held" after it is gone. One seen later at
// the same address as another kind (a kernel made while paused where a
// buffer was) takes the entry over, not held, its flags cleared; an entry
// that holds an object of the kind seen is that object, and stays as it is.
TEST(ProfilerObjects, AnObjectSeenWhereAnotherKindWasHeldTakesTheEntryOver) {
  start_objects();
  const void* stale = as_handle(handles_at(5000, 1)[0]);
  ASSERT_NE(note_created(stale, ObjectType::mem, 7, 0, kFactsTaken), nullptr);
  note_seen(stale, ObjectType::kernel, 42);
  ObjectEntry* e = find_object(stale);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type.load(), ObjectType::kernel);
  EXPECT_EQ(e->info.load(), 42u);
  EXPECT_EQ(e->refs.load(), 0) << "not counted as held";
  EXPECT_EQ(e->flags.load(), 0) << "the first launch's facts are the new kernel's to take";

  const void* held = as_handle(handles_at(6000, 1)[0]);
  ASSERT_NE(note_created(held, ObjectType::kernel, 9, 5, kFactsTaken), nullptr);
  note_seen(held, ObjectType::kernel, 42);
  e = find_object(held);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->info.load(), 5u);
  EXPECT_EQ(e->refs.load(), 1);
  EXPECT_EQ(e->flags.load(), kFactsTaken);
  note_released(held);
}

}  // namespace
