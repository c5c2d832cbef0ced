#include "launch_environment.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "profiler_settings.h"

namespace kxprof {

namespace {

// The value of the first entry of `key` in a property list, or "".
std::string list_value(const char* list, const std::string& key) {
  if (!list) return "";
  const std::string text = list;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    if (entry.rfind(key + "=", 0) == 0) return entry.substr(key.size() + 1);
    start = end + 1;
  }
  return "";
}

// Starts the trace file empty, so that its header comes first; never through
// a link.
bool start_trace_file(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "kxprof: cannot write the trace file %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  close(fd);
  return true;
}

}  // namespace

bool prepare_environment(const Layout& layout, const Options& options, const std::string& output_dir) {
  const char* user_list = getenv("OPENCLWRAPPER_PROPERTIES");
  // The first entry of a key wins: ours come first, the options' before the
  // launcher's own. An output_dir of the user's list would take every
  // process's reports away from the output folder: an empty one comes first
  // (an empty value is the default), unless an option chose one.
  std::string list = "debug.egl.profiler=1,debug.cl.profiler=1";
  for (const std::string& property : options.properties) list += "," + property;
  list += "," PROFILER_PROPERTY_PREFIX "output_parent=" + output_dir + "," PROFILER_PROPERTY_PREFIX "output_dir=";
  if (!options.trace_file.empty()) {
    // The graphics tag (bit 1) added to the tags the user's list enables.
    unsigned long long tags = std::strtoull(list_value(user_list, "debug.atrace.tags.enableflags").c_str(), nullptr, 0);
    list += ",debug.dvk.trace_driver_calls=1,debug.atrace.tags.enableflags=" + std::to_string(tags | 2u);
    std::string path = options.trace_file;
    if (path[0] != '/') {
      char* cwd = getcwd(nullptr, 0);
      path = std::string(cwd ? cwd : ".") + "/" + path;
      std::free(cwd);
    }
    if (!start_trace_file(path)) return false;
    setenv("OPENCLWRAPPER_TRACE_MARKER", path.c_str(), 1);
  }
  if (user_list && *user_list) list += std::string(",") + user_list;
  setenv("OPENCLWRAPPER_PROPERTIES", list.c_str(), 1);

  const char* library_path = getenv("LD_LIBRARY_PATH");
  std::string path = layout.library_dir;
  if (library_path && *library_path) path += std::string(":") + library_path;
  setenv("LD_LIBRARY_PATH", path.c_str(), 1);
  setenv("OPENCLWRAPPER_VENDOR_ROOT", layout.vendor_root.c_str(), 1);
  // Its value is added to the profiler's setting: a user's -1 would cancel it.
  unsetenv("VIREON_PROFILER_ENABLE_OPENCL");
  return true;
}

}  // namespace kxprof
