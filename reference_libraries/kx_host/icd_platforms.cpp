#include "icd_platforms.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace kx_host {
namespace {

constexpr const char* kRegistry = "/etc/OpenCL/vendors";

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The .icd files to read: $OCL_ICD_VENDORS (a directory of .icd files, or
// one .icd file; ignored by set-id programs), else the registry directory.
std::vector<std::string> icd_files() {
  const char* chosen = secure_getenv("OCL_ICD_VENDORS");
  std::string where = chosen && *chosen ? chosen : kRegistry;
  struct stat info;
  if (stat(where.c_str(), &info) != 0) return {};
  if (!S_ISDIR(info.st_mode))
    return ends_with(where, ".icd") ? std::vector<std::string>{where} : std::vector<std::string>{};
  std::vector<std::string> files;
  if (DIR* dir = opendir(where.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (ends_with(name, ".icd")) files.push_back(where + "/" + name);
    }
    closedir(dir);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The vendor library an .icd file names: its first line, without blanks.
std::string library_named_in(const std::string& icd_file) {
  std::ifstream in(icd_file);
  std::string line;
  std::getline(in, line);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && blank(line.back())) line.pop_back();
  std::size_t start = 0;
  while (start < line.size() && blank(line[start])) ++start;
  return line.substr(start);
}

// Opens a vendor library so that its own symbols are resolved inside it, not
// against the OpenCL entry points this process already exports.
void* open_vendor(const std::string& library) {
  int flags = RTLD_NOW | RTLD_LOCAL;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  flags |= RTLD_DEEPBIND;  // the sanitizer runtimes refuse it
#endif
  return dlopen(library.c_str(), flags);
}

std::vector<cl_platform_id> find_platforms() {
  std::vector<cl_platform_id> found;
  for (const std::string& file : icd_files()) {
    std::string library = library_named_in(file);
    // An OpenCL loader (this process's own libOpenCL among them) is no vendor.
    if (library.empty() || library.find("libOpenCL") != std::string::npos) continue;
    void* vendor = open_vendor(library);
    if (!vendor) continue;
    auto get_ids = reinterpret_cast<clIcdGetPlatformIDsKHR_fn>(dlsym(vendor, "clIcdGetPlatformIDsKHR"));
    if (!get_ids) {
      auto lookup = reinterpret_cast<void* (*)(const char*)>(dlsym(vendor, "clGetExtensionFunctionAddress"));
      if (lookup) get_ids = reinterpret_cast<clIcdGetPlatformIDsKHR_fn>(lookup("clIcdGetPlatformIDsKHR"));
    }
    cl_uint count = 0;
    if (!get_ids || get_ids(0, nullptr, &count) != CL_SUCCESS || count == 0) continue;
    std::vector<cl_platform_id> ids(count);
    if (get_ids(count, ids.data(), nullptr) != CL_SUCCESS) continue;
    for (cl_platform_id id : ids)
      if (id && dispatch_of(id)) found.push_back(id);
  }
  return found;
}

}  // namespace

// Never destroyed: calls from exit handlers and static destructors, which
// may run after this library's own, still get answers.
const std::vector<cl_platform_id>& platforms() {
  static const auto* all = new std::vector<cl_platform_id>(find_platforms());
  return *all;
}

cl_platform_id known_platform(cl_platform_id candidate) {
  const auto& all = platforms();
  return std::find(all.begin(), all.end(), candidate) != all.end() ? candidate : nullptr;
}

}  // namespace kx_host
