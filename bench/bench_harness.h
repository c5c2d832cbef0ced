// What the comparing benchmarks share: each variant (a direct call, the
// system loader, the stack, ...) runs in a child process of its own, since
// the loader and the library export the same names and keep process-wide
// state; the parent collects the children's lines and prints one table.
#pragma once

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kx_bench {

// Runs this program again with `args`; returns its standard output, or ""
// when it failed. A child sets up its own environment before it opens the
// library it measures.
inline std::string run_child(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  static std::string self = [] {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, n > 0 ? std::size_t(n) : 0);
  }();
  argv.push_back(self.data());
  std::vector<std::string> owned_args = args;
  for (auto& a : owned_args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe(out) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid;
  int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  if (spawned == 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(n));
  }
  close(out[0]);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return text;
}

// Seconds since an arbitrary start, from the monotonic clock.
inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs `body(thread_index)` on `threads` threads at once, after each has run
// `prepare(thread_index)`; returns the wall time from the common start to the
// last thread's end. One thread runs on the calling thread.
inline double timed_on_threads(int threads, const std::function<void(int)>& prepare,
                               const std::function<void(int)>& body) {
  if (threads == 1) {
    prepare(0);
    double start = now();
    body(0);
    return now() - start;
  }
  std::barrier ready(threads + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      prepare(t);
      ready.arrive_and_wait();
      ready.arrive_and_wait();
      body(t);
    });
  ready.arrive_and_wait();  // all prepared
  double start = now();
  ready.arrive_and_wait();  // go
  for (auto& thread : pool) thread.join();
  return now() - start;
}

// Reads the command line as "--name value" pairs, handing each to `set`,
// which answers false for a name it does not know; false (with a message)
// on such a name or on a name without a value.
inline bool read_options(int argc, char** argv,
                         const std::function<bool(const std::string&, const std::string&)>& set) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 == argc || !set(argv[i], argv[i + 1])) {
      std::fprintf(stderr, "%s: unknown option or no value: %s\n", argv[0], argv[i]);
      return false;
    }
  }
  return true;
}

// The best (shortest) of `repeats` runs of `run`.
inline double best_of(int repeats, const std::function<double()>& run) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) best = std::min(best, run());
  return best;
}

// A function of a dlopen'ed library, or exit with a message.
template <typename F>
F* symbol(void* library, const char* name) {
  void* found = dlsym(library, name);
  if (!found) {
    std::fprintf(stderr, "no %s: %s\n", name, dlerror());
    std::exit(2);
  }
  return reinterpret_cast<F*>(found);
}

inline void* open_library(const char* path) {
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "cannot open %s: %s\n", path, dlerror());
    std::exit(2);
  }
  return library;
}

}  // namespace kx_bench
