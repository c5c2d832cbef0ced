#include "profiler_call_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <cerrno>
#include <cstring>

#include "profiler_arguments.h"
#include "profiler_log.h"
#include "profiler_folder.h"
#include "profiler_write.h"

namespace m3dtools {

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

// One thread's lines. The owner appends below `head` and publishes it; a
// flush, by the owner or by a writer of the reports, takes `claimed` (only
// tried: no one waits for it on the call path) and writes [flushed, head).
// Only the owner, holding `claimed`, empties the buffer. A buffer is never
// freed: when its thread ends it is written out and left for the next
// thread that starts, so threads that come and go cost one buffer each of
// those alive at once.
struct Buffer {
  std::atomic<bool> claimed{false};
  std::atomic<bool> in_use{true};
  std::atomic<std::size_t> head{0};
  std::size_t flushed = 0;  // under `claimed`
  Buffer* next = nullptr;
  char bytes[kBufferBytes];
};

std::atomic<Buffer*> buffers{nullptr};
// The file, one descriptor number for the whole process: a later run puts
// its file under the same number (dup3), so a late write of an earlier run
// can never reach a file the program opened since.
std::atomic<int> log_fd{-1};
// The file that number named when this run opened it. A program may close
// its descriptors (a daemon closes all above 2) and open its own files, one
// of which then takes the number: each write first checks that the number
// still names this file, and once it does not the lines are counted, never
// written into the program's file. Set before log_ready is.
dev_t log_device = 0;
ino_t log_inode = 0;
// Whether this run's file is open; a fork child writes none of the parent's
// lines.
std::atomic<bool> log_ready{false};
std::atomic<std::uint64_t> dropped{0};
// The bytes this run has in calls.txt, with those reserved by writes under
// way (the file is made empty, and only this run writes it): each write
// reserves what fits under the file size limit before it is made, so that
// writes of several threads at once never pass the limit together.
std::atomic<std::uint64_t> file_bytes{0};
// The writes under way, and whether a write cut short (a full file system)
// is being cut back to the file's last whole line: no write starts then.
std::atomic<int> writes_under_way{0};
std::atomic<bool> cutting_back{false};
pthread_key_t exit_key;
pthread_once_t exit_key_once = PTHREAD_ONCE_INIT;
[[gnu::tls_model("initial-exec")]] thread_local constinit Buffer* t_buffer = nullptr;
// This thread's rate of the counter (call_log_ns), when it was taken, and
// in which run.
std::atomic<unsigned> run_number{0};
[[gnu::tls_model("initial-exec")]] thread_local constinit double t_ns_per_tick = 0;
[[gnu::tls_model("initial-exec")]] thread_local constinit std::uint64_t t_rate_ticks = 0;
[[gnu::tls_model("initial-exec")]] thread_local constinit unsigned t_rate_run = 0;

// Every line ends in its one newline: the lines in some bytes are their
// newlines.
std::uint64_t lines_in(const char* data, std::size_t size) {
  std::uint64_t n = 0;
  const char* end = data + size;
  while ((data = static_cast<const char*>(std::memchr(data, '\n', std::size_t(end - data))))) ++n, ++data;
  return n;
}

// The longest start of `data` (`size` bytes of whole lines) that is whole
// lines of at most `room` bytes.
std::size_t whole_lines(const char* data, std::size_t size, std::uint64_t room) {
  if (size <= room) return size;
  const void* last = memrchr(data, '\n', std::size_t(room));
  return last ? std::size_t(static_cast<const char*>(last) - data) + 1 : 0;
}

// After a write cut short inside a line: the file is cut back to its last
// whole line once the writes under way have ended (none starts meanwhile,
// so none is cut). A line is at most kCallLineMax bytes, so the last
// newline is within that many of the end. A cut already under way comes
// after this write and serves it too.
void cut_back_to_whole_lines(int fd) {
  if (cutting_back.exchange(true)) return;
  while (writes_under_way.load() > 0) sched_yield();
  struct stat st;
  if (fstat(fd, &st) == 0) {
    std::uint64_t size = std::uint64_t(st.st_size);
    char tail[kCallLineMax];
    std::uint64_t from = size > sizeof tail ? size - sizeof tail : 0;
    ssize_t n = pread(fd, tail, std::size_t(size - from), off_t(from));
    if (n == ssize_t(size - from)) {
      const void* last = memrchr(tail, '\n', std::size_t(n));
      std::uint64_t whole = last ? from + std::uint64_t(static_cast<const char*>(last) - tail) + 1 : from;
      if (whole < size && ftruncate(fd, off_t(whole)) == 0) size = whole;
    }
    file_bytes.store(size, std::memory_order_relaxed);
  }
  cutting_back.store(false);
}

// Whole lines in one write: as many as fit under the file size limit as it
// is now (the program may lower it at any time; past it the kernel would
// raise SIGXFSZ), the rest counted line by line, never retried (a retry
// could split a line). A write cut short leaves no part of a line behind.
void write_out(const char* data, std::size_t size) {
  int fd = log_ready.load(std::memory_order_acquire) ? log_fd.load(std::memory_order_relaxed) : -1;
  struct stat st;
  if (fd < 0) return void(dropped.fetch_add(lines_in(data, size), std::memory_order_relaxed));
  if (fstat(fd, &st) != 0 || st.st_dev != log_device || st.st_ino != log_inode) {
    log_ready.store(false, std::memory_order_relaxed);
    return void(dropped.fetch_add(lines_in(data, size), std::memory_order_relaxed));
  }
  writes_under_way.fetch_add(1);
  if (cutting_back.load()) {
    writes_under_way.fetch_sub(1);
    return void(dropped.fetch_add(lines_in(data, size), std::memory_order_relaxed));
  }
  const std::uint64_t limit = file_size_limit();
  std::uint64_t at = file_bytes.load(std::memory_order_relaxed), base;
  std::size_t fit;
  do {
    base = std::max(at, std::uint64_t(st.st_size));  // the larger, should another have written the file
    fit = whole_lines(data, size, limit > base ? limit - base : 0);
  } while (fit && !file_bytes.compare_exchange_weak(at, base + fit, std::memory_order_relaxed));
  ssize_t n = 0;
  if (fit) {
    do n = ::write(fd, data, fit);
    while (n < 0 && errno == EINTR);
  }
  const std::size_t put = n > 0 ? std::size_t(n) : 0;
  const bool torn = put < fit && put > 0 && data[put - 1] != '\n';
  if (put < fit && !torn) file_bytes.fetch_sub(fit - put, std::memory_order_relaxed);
  writes_under_way.fetch_sub(1);
  if (torn) cut_back_to_whole_lines(fd);  // which sets file_bytes from the file
  if (put < size) dropped.fetch_add(lines_in(data + put, size - put), std::memory_order_relaxed);
}

// Writes what `b` holds; the owner also empties it. False when another
// flush holds it.
bool flush(Buffer* b, bool owner) {
  if (b->claimed.exchange(true, std::memory_order_acquire)) return false;
  std::size_t head = b->head.load(std::memory_order_acquire);
  if (head > b->flushed) write_out(b->bytes + b->flushed, head - b->flushed);
  b->flushed = head;
  if (owner) {
    b->head.store(0, std::memory_order_relaxed);
    b->flushed = 0;
  }
  b->claimed.store(false, std::memory_order_release);
  return true;
}

// A thread that ends writes its lines out (waiting for a writer of the
// reports that holds its buffer for one write) and leaves the buffer free.
void on_thread_exit(void* value) {
  auto* b = static_cast<Buffer*>(value);
  while (!flush(b, true)) sched_yield();
  t_buffer = nullptr;
  b->in_use.store(false, std::memory_order_release);
}

// This thread's buffer on its first line: a free one, else a new one.
Buffer* take_free_buffer() {
  pthread_once(&exit_key_once, [] {
    if (pthread_key_create(&exit_key, on_thread_exit) != 0) exit_key = pthread_key_t(-1);
  });
  Buffer* b = nullptr;
  for (Buffer* free = buffers.load(std::memory_order_acquire); free && !b; free = free->next) {
    bool expected = false;
    if (free->in_use.compare_exchange_strong(expected, true, std::memory_order_acquire)) b = free;
  }
  if (!b) {
    void* memory = mmap(nullptr, sizeof(Buffer), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    b = new (memory) Buffer;
    Buffer* head = buffers.load(std::memory_order_relaxed);
    do b->next = head;
    while (!buffers.compare_exchange_weak(head, b, std::memory_order_release, std::memory_order_relaxed));
  }
  if (exit_key != pthread_key_t(-1)) pthread_setspecific(exit_key, b);
  t_buffer = b;
  return b;
}

}  // namespace

void start_call_log() {
  static pthread_once_t fork_handler_once = PTHREAD_ONCE_INIT;
  // A fork child has only the forking thread: no write of the parent's is
  // under way there.
  pthread_once(&fork_handler_once, [] {
    pthread_atfork(nullptr, nullptr, [] {
      log_ready.store(false);
      writes_under_way.store(0), cutting_back.store(false);
    });
  });
  log_ready.store(false);
  dropped.store(0);
  run_number.fetch_add(1, std::memory_order_relaxed);
  if (!g_settings.call_log) return;
  int fd = open_appending("calls.txt");
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return;
  }
  log_device = st.st_dev;
  log_inode = st.st_ino;
  file_bytes.store(0, std::memory_order_relaxed);
  int kept = log_fd.load();
  if (kept < 0) {
    log_fd.store(fd, std::memory_order_release);
  } else {
    bool moved = dup3(fd, kept, O_CLOEXEC) >= 0;
    close(fd);
    if (!moved) return;
  }
  log_ready.store(true, std::memory_order_release);
}

void call_log_line(const char* line, std::size_t size) {
  Buffer* b = t_buffer;
  if (!b) [[unlikely]]
    b = take_free_buffer();
  if (!b || size > kCallLineMax) {
    dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::size_t head = b->head.load(std::memory_order_relaxed);
  if (head + size > kBufferBytes) {
    flush(b, true);
    head = b->head.load(std::memory_order_relaxed);
    if (head + size > kBufferBytes) {  // a writer of the reports holds it
      dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  std::memcpy(b->bytes + head, line, size);
  b->head.store(head + size, std::memory_order_release);
  if (g_settings.call_log_flush) flush(b, true);
}

void flush_call_logs() {
  for (Buffer* b = buffers.load(std::memory_order_acquire); b; b = b->next) flush(b, false);
}

namespace {

// A line is built without a NUL: its length is where the pointer ends.
void put(char** p, char* end, char c) {
  if (*p < end) *(*p)++ = c;
}
void put(char** p, char* end, std::string_view text) {
  std::size_t n = std::min(text.size(), std::size_t(end - *p));
  std::memcpy(*p, text.data(), n);
  *p += n;
}
void put_unsigned(char** p, char* end, std::uint64_t value) {
  char digits[20];
  int n = 0;
  do digits[n++] = char('0' + value % 10);
  while ((value /= 10) != 0);
  while (n > 0 && *p < end) *(*p)++ = digits[--n];
}
// Nanoseconds as microseconds with three decimals: "12.345".
void put_micros(char** p, char* end, std::uint64_t ns) {
  put_unsigned(p, end, ns / 1000);
  put(p, end, '.');
  unsigned rest = unsigned(ns % 1000);
  put(p, end, char('0' + rest / 100)), put(p, end, char('0' + rest / 10 % 10)), put(p, end, char('0' + rest % 10));
}
// An argument through the arguments' formats (NUL-terminated writes, so
// [*p, end] with room for the NUL).
void put_argument(char** p, char* end, ArgFormat format, std::uint64_t word, bool readable) {
  append_argument_text(p, end + 1, format, word, readable);
}

}  // namespace

void log_call(const CallLine& call) {
  char line[kCallLineMax];
  char* p = line;
  char* end = line + sizeof line - 2;  // room for "\n" and a NUL
  std::uint64_t start = call.t0 - g_clock.ticks0;
  put_micros(&p, end, call_log_ns(start));
  put(&p, end, ' ');
  put_unsigned(&p, end, std::uint64_t(call.tid));
  put(&p, end, ' ');
  put(&p, end, kFunctionNames[call.slot]);
  put(&p, end, '(');
  const bool ok = call.result == CL_SUCCESS;
  for (int i = 0; i < call.args; ++i) {
    if (i) put(&p, end, ", ");
    put(&p, end, argument_name(call.slot, i)), put(&p, end, '=');
    put_argument(&p, end, kArgFormats[call.slot][std::size_t(i)], call.words[i], ok);
  }
  put(&p, end, ')');
  if (call.kernel) put(&p, end, " kernel "), put(&p, end, call.kernel);
  if (call.global) {
    put(&p, end, " global ");
    append_sizes(&p, end + 1, call.global, call.dims);
    put(&p, end, " local ");
    if (call.local) append_sizes(&p, end + 1, call.local, call.dims);
    else put(&p, end, "auto");
    if (call.offset) put(&p, end, " offset "), append_sizes(&p, end + 1, call.offset, call.dims);
  }
  put(&p, end, " -> ");
  if (call.has_value) {
    if (call.value) put_argument(&p, end, ArgFormat{ArgShow::handle}, call.value, false);
    else put(&p, end, "NULL");
    put(&p, end, ' ');
  }
  char scratch[16];
  put(&p, end, error_name(call.result, scratch));
  put(&p, end, " in ");
  put_micros(&p, end, call_log_ns(call.t1 - call.t0));
  put(&p, end, " us");
  if (g_settings.call_log_to_log) {
    *p = '\0';
    M3D_LOG(kLogInfo, "call %s", line);
  }
  if (g_settings.call_log) {
    *p++ = '\n';
    call_log_line(line, std::size_t(p - line));
  }
}

bool call_log_open() { return log_ready.load(std::memory_order_relaxed); }

std::uint64_t call_log_lines_dropped() { return dropped.load(std::memory_order_relaxed); }

std::uint64_t call_log_ns(std::uint64_t span_ticks) {
  std::uint64_t now = ticks();
  unsigned run = run_number.load(std::memory_order_relaxed);
  if (t_rate_run != run || now - t_rate_ticks > t_rate_ticks - g_clock.ticks0) [[unlikely]] {
    std::uint64_t ns = monotonic_ns();
    if (now <= g_clock.ticks0 || ns <= g_clock.ns0) return g_clock.span_ns(span_ticks);
    t_ns_per_tick = double(ns - g_clock.ns0) / double(now - g_clock.ticks0);
    t_rate_ticks = now, t_rate_run = run;
  }
  return std::uint64_t(double(span_ticks) * t_ns_per_tick);
}

}  // namespace m3dtools
