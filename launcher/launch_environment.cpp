#include "launch_environment.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "profiler_settings.h"

namespace kxprof {

namespace {

using Entry = std::pair<std::string, std::string>;  // key, value

// The entries of a property list, in order; an entry without '=' has the
// whole text as its key and no value.
std::vector<Entry> entries_of(const char* list) {
  std::vector<Entry> entries;
  if (!list) return entries;
  const std::string text = list;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    const std::size_t eq = entry.find('=');
    if (!entry.empty()) entries.emplace_back(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq));
    start = end + 1;
  }
  return entries;
}

// The value the platform reads for `key`: its first entry's.
std::string first_value(const std::vector<Entry>& entries, const std::string& key) {
  for (const auto& [k, v] : entries)
    if (k == key) return v.empty() ? v : v.substr(1);
  return "";
}

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

}  // namespace

bool start_trace_file(const std::string& path) {
  // O_NONBLOCK: opening a FIFO that no one reads would wait for a reader.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
  struct stat info;
  const char* refused = nullptr;
  if (fd < 0 && errno == ENXIO) refused = "a FIFO that no one reads";
  else if (fd < 0 && errno == ELOOP) refused = "a symbolic link";
  else if (fd >= 0 && fstat(fd, &info) == 0 && !S_ISREG(info.st_mode)) refused = kind_of(info.st_mode);
  if (refused) {
    std::fprintf(stderr, "kxprof: the trace file %s is %s: refused (the trace marker writes only to a regular file)\n",
                 path.c_str(), refused);
  } else if (fd < 0 || ftruncate(fd, 0) != 0) {
    std::fprintf(stderr, "kxprof: cannot write the trace file %s: %s\n", path.c_str(), std::strerror(errno));
    refused = "";
  }
  if (fd >= 0) close(fd);
  return !refused;
}

void prepare_environment(const Layout& layout, const Options& options, const Destination& destination) {
  const std::vector<Entry> user = entries_of(getenv("OPENCLWRAPPER_PROPERTIES"));
  std::vector<Entry> ours = {{"debug.egl.profiler", "1"}, {"debug.cl.profiler", "1"}};
  for (const auto& [name, value] : options.controls) ours.emplace_back(PROFILER_PROPERTY_PREFIX + name, value);
  if (destination.one_folder) {
    ours.emplace_back(PROFILER_PROPERTY_PREFIX "output_dir", destination.folder);
  } else {
    // An empty output_dir is the default, ahead of one build.prop may give.
    ours.emplace_back(PROFILER_PROPERTY_PREFIX "output_parent", destination.folder);
    ours.emplace_back(PROFILER_PROPERTY_PREFIX "output_dir", "");
  }
  ours.emplace_back(PROFILER_PROPERTY_PREFIX "run_token", destination.run_token);
  if (!destination.trace_file.empty()) {
    // The graphics tag (bit 1) added to the tags the user's list enables.
    const unsigned long long tags =
        std::strtoull(first_value(user, "debug.atrace.tags.enableflags").c_str(), nullptr, 0);
    ours.emplace_back("debug.dvk.trace_driver_calls", "1");
    ours.emplace_back("debug.atrace.tags.enableflags", std::to_string(tags | 2u));
    setenv("OPENCLWRAPPER_TRACE_MARKER", destination.trace_file.c_str(), 1);
  }

  std::string list;
  for (const auto& [key, value] : ours) list += (list.empty() ? "" : ",") + key + "=" + value;
  // The user's entries for the keys set above are left out, not merely
  // placed after ours. Of the others, the first entry of a key is the one
  // that counts: a key given twice is said once.
  std::vector<std::string> kept, warned;
  for (const Entry& entry : user) {
    const std::string& key = entry.first;
    if (std::any_of(ours.begin(), ours.end(), [&](const Entry& e) { return e.first == key; })) continue;
    if (std::find(kept.begin(), kept.end(), key) != kept.end() &&
        std::find(warned.begin(), warned.end(), key) == warned.end()) {
      warned.push_back(key);
      std::fprintf(stderr,
                   "kxprof: OPENCLWRAPPER_PROPERTIES gives %s more than once: the first, %s=%s, counts; "
                   "the later ones are ignored\n",
                   key.c_str(), key.c_str(), first_value(user, key).c_str());
    }
    kept.push_back(key);
    list += "," + key + entry.second;
  }
  setenv("OPENCLWRAPPER_PROPERTIES", list.c_str(), 1);

  const char* library_path = getenv("LD_LIBRARY_PATH");
  std::string path = layout.library_dir;
  if (library_path && *library_path) path += std::string(":") + library_path;
  setenv("LD_LIBRARY_PATH", path.c_str(), 1);
  setenv("OPENCLWRAPPER_VENDOR_ROOT", layout.vendor_root.c_str(), 1);
  // Its value is added to the profiler's setting: a user's -1 would cancel it.
  unsetenv("VIREON_PROFILER_ENABLE_OPENCL");
}

}  // namespace kxprof
