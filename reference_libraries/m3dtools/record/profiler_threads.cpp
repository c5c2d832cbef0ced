// Thread records, interned kernel names, and the tallies a thread keeps of
// what it could not hand on.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "profiler_log.h"
#include "profiler_objects.h"
#include "profiler_plan.h"
#include "profiler_thread_storage.h"
#include "profiler_state.h"
#include "profiler_utf8.h"
#include "profiler_wake.h"

namespace m3dtools {

thread_local constinit ThreadRecord* t_record = nullptr;

namespace {

// Every record, newest first: pushed under records_mutex, read without it.
std::atomic<ThreadRecord*> records{nullptr};
// The records' lock: a leaf lock, taken when a thread takes its record (its
// first call) and when a thread ends, never on the call path after that; it
// excludes the free list's changes and a record's change of hands (its
// spans) from each other, and from the final report (settle_thread_records).
pthread_mutex_t records_mutex = PTHREAD_MUTEX_INITIALIZER;
ThreadRecord* free_records = nullptr;  // under records_mutex
// Its destructor gives a thread's record back when the thread ends.
pthread_key_t record_key;
pthread_once_t record_key_once = PTHREAD_ONCE_INIT;
bool have_record_key = false;

// Interned names: appended under a leaf lock when a kernel is made, read
// without one (an id is published after its text).
constexpr std::uint16_t kMaxNames = 4096;
constexpr std::size_t kNameMax = 96;
char names[kMaxNames][kNameMax];
std::atomic<std::uint16_t> name_count{0};
pthread_mutex_t names_mutex = PTHREAD_MUTEX_INITIALIZER;

// A thread's end: its record goes on the free list for the next thread.
// Once the run is closed (or in a fork child, which closes it and where
// another thread may have held the lock at the fork) the record stays as it
// is: the final report may be reading it.
void give_back(void* value) {
  t_record = nullptr;  // a later call of this thread (from another destructor) takes a record again
  if (g_closed.load(std::memory_order_acquire)) return;
  auto* record = static_cast<ThreadRecord*>(value);
  pthread_mutex_lock(&records_mutex);
  if (!g_closed.load(std::memory_order_relaxed)) {
    record->next_free = free_records;
    free_records = record;
  }
  pthread_mutex_unlock(&records_mutex);
}

// The record's new thread, for the timeline's tracks; a thread that kept no
// call takes the place of the one before (the caller saw span_room, or that).
void note_thread(ThreadRecord* record) {
  ThreadSpan span{pid_t(syscall(SYS_gettid)), {}, record->calls.produced()};
  char name[sizeof span.name_words + 1] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::memcpy(span.name_words, name, sizeof span.name_words);
  record->tid.store(span.tid, std::memory_order_relaxed);
  const std::size_t n = record->spans_made.load(std::memory_order_relaxed);
  if (n && record->span(n - 1).load().first_call == span.first_call) {
    record->span(n - 1).store(span);
  } else {
    record->span(n).store(span);
    record->spans_made.store(n + 1, std::memory_order_release);
  }
}

// Whether a thread may take the record: its span has room, or its last
// thread kept no call (the new one takes that span's place).
bool takes(const ThreadRecord* record) {
  const std::size_t n = record->spans_made.load(std::memory_order_relaxed);
  return record->span_room() || record->span(n - 1).load().first_call == record->calls.produced();
}

// A new record: its counts, and empty lists that map their space as they
// grow.
ThreadRecord* new_record() {
  void* memory = mmap(nullptr, sizeof(ThreadRecord), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  auto* record = new (memory) ThreadRecord;
  static std::uint32_t made = 0;  // under records_mutex
  record->number = ++made;
  record->next = records.load(std::memory_order_relaxed);
  records.store(record, std::memory_order_release);
  return record;
}

}  // namespace

ThreadRecord* make_thread_record() {
  pthread_once(&record_key_once, [] { have_record_key = pthread_key_create(&record_key, give_back) == 0; });
  pthread_mutex_lock(&records_mutex);
  ThreadRecord* record = nullptr;
  // The first free record whose spans have room: one that the writer is
  // far behind on is left for later.
  ThreadRecord** link = &free_records;
  if (!g_closed.load(std::memory_order_relaxed))
    while (*link && !takes(*link)) link = &(*link)->next_free;
  if (*link && !g_closed.load(std::memory_order_relaxed)) {
    record = *link;
    *link = record->next_free;
  } else {
    record = new_record();
  }
  if (record) note_thread(record);
  // The writer half a ring behind on this record's threads: asked to come
  // before the record's spans are full.
  const bool behind = record && record->spans_made.load(std::memory_order_relaxed) -
                                        record->writer_span.load(std::memory_order_relaxed) >=
                                    ThreadRecord::kSpans / 2;
  pthread_mutex_unlock(&records_mutex);
  if (behind) nudge_writer();
  if (!record) return nullptr;
  if (have_record_key) pthread_setspecific(record_key, record);
  t_record = record;
  return record;
}

ThreadRecord* all_thread_records() { return records.load(std::memory_order_acquire); }

void settle_thread_records() {
  pthread_mutex_lock(&records_mutex);
  pthread_mutex_unlock(&records_mutex);
}

void reset_thread_records() {
  pthread_mutex_lock(&records_mutex);
  for (ThreadRecord* r = all_thread_records(); r; r = r->next) {
    for (HostStat& s : r->host) {
      s.calls = 0, s.total = 0, s.min = ~0ull, s.max = 0;
    }
    r->calls.reset(), r->commands.reset(), r->in_flight.reset();
    r->calls_offered = 0, r->calls_past_limit = 0, r->calls_no_room = 0, r->writer_described = 0;
    r->writer_span.store(0, std::memory_order_release);
    if (UntimedTally* t = r->untimed) {
      for (std::size_t i = 0; i < t->used.load(); ++i) t->entries[i].count = 0;
      t->used = 0, t->unkept = 0;
      for (auto& n : t->unkept_by_slot) n = 0;
    }
    shared_untimed().unkept = 0;
    for (auto& n : shared_untimed().unkept_by_slot) n = 0;
    for (std::size_t i = 0; i < r->errors.used.load(); ++i) r->errors.entries[i].count = 0;
    r->errors.used = 0, r->errors.unkept = 0;
    if (std::size_t n = r->spans_made.load(std::memory_order_relaxed)) {
      ThreadSpan last = r->span(n - 1).load();
      last.first_call = 0;
      r->span(0).store(last);
      r->spans_made.store(1, std::memory_order_release);
    }
  }
  pthread_mutex_unlock(&records_mutex);
}

void count_untimed_here(ThreadRecord* record, int slot_number, std::uint16_t name, const CommandDetail& given) {
  UntimedTally* tally = record->untimed;
  if (!tally) [[unlikely]] {
    void* memory = mmap(nullptr, sizeof(UntimedTally), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      // No space for a tally of its own: counted by command type in the
      // process's, and the log says so once.
      log_no_space(ListKind::pending_commands, sizeof(UntimedTally));
      shared_untimed().unkept.fetch_add(1, std::memory_order_relaxed);
      shared_untimed().unkept_by_slot[slot_number].fetch_add(1, std::memory_order_relaxed);
      return;
    }
    tally = new (memory) UntimedTally;
    __atomic_store_n(&record->untimed, tally, __ATOMIC_RELEASE);
  }
  CommandDetail detail = given;
  detail.bytes = 0;
  const std::size_t used = tally->used.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < used; ++i) {
    UntimedTally::Entry& e = tally->entries[i];
    if (e.slot == slot_number && e.name == name && !std::memcmp(&e.detail, &detail, sizeof detail)) {
      e.count.store(e.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return;
    }
  }
  if (used < UntimedTally::kEntries) {
    UntimedTally::Entry& e = tally->entries[used];
    e.slot = std::uint16_t(slot_number), e.name = name, e.detail = detail;
    e.count.store(1, std::memory_order_relaxed);
    tally->used.store(used + 1, std::memory_order_release);
    return;
  }
  tally->unkept.fetch_add(1, std::memory_order_relaxed);
  tally->unkept_by_slot[slot_number].fetch_add(1, std::memory_order_relaxed);
}

UntimedTally& shared_untimed() {
  static UntimedTally tally;
  return tally;
}

void count_failure(ThreadRecord* record, int slot_number, cl_int code) {
  ErrorTally& tally = record->errors;
  const std::size_t used = tally.used.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < used; ++i) {
    ErrorTally::Entry& e = tally.entries[i];
    if (e.slot == slot_number && e.code == code) {
      e.count.store(e.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return;
    }
  }
  if (used == ErrorTally::kEntries) {
    tally.unkept.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  tally.entries[used].slot = std::uint16_t(slot_number), tally.entries[used].code = code;
  tally.entries[used].count.store(1, std::memory_order_relaxed);
  tally.used.store(used + 1, std::memory_order_release);
}

// The library may be unloaded (when no run started in it, or by a program
// that closes it): no thread that ends later may call into it.
[[gnu::destructor]] static void forget_record_key() {
  if (have_record_key) pthread_key_delete(record_key);
}

void log_no_space(ListKind kind, std::size_t bytes) {
  static std::atomic<bool> logged[4];
  static const char* const kWhat[4] = {"host calls for the timeline", "commands awaiting their events",
                                       "completed commands", "threads' names for the timeline"};
  int k = int(kind);
  if (logged[k].exchange(true, std::memory_order_relaxed)) return;
  M3D_LOG(kLogError, "no room for more %s (%zu bytes could not be mapped): later ones are counted, not kept", kWhat[k],
          bytes);
}

std::uint16_t intern_name(const char* name) {
  if (!name) return 0;
  // A long name is kept cut between characters (the reports must stay
  // valid UTF-8); names that agree up to the cut are one.
  char kept[kNameMax];
  copy_cut(kept, sizeof kept, name);
  pthread_mutex_lock(&names_mutex);
  std::uint16_t n = name_count.load(std::memory_order_relaxed);
  std::uint16_t id = 0;
  for (std::uint16_t i = 0; i < n && !id; ++i)
    if (std::strcmp(names[i], kept) == 0) id = std::uint16_t(i + 1);
  if (!id && n < kMaxNames) {
    std::memcpy(names[n], kept, sizeof kept);
    name_count.store(std::uint16_t(n + 1), std::memory_order_release);
    id = std::uint16_t(n + 1);
  }
  pthread_mutex_unlock(&names_mutex);
  return id;
}

const char* interned_name(std::uint16_t id) {
  return id >= 1 && id <= name_count.load(std::memory_order_acquire) ? names[id - 1] : nullptr;
}

}  // namespace m3dtools
