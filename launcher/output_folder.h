// The output folder: checked before anything is made or run, made with its
// missing parents, reached by the profiler through a name its setting
// holds, and the folders made for it removed at the end when no report
// went to them.
#pragma once

#include <string>
#include <vector>

namespace kxprof {

// `path` from the current folder when relative.
std::string absolute_path(const std::string& path);

class OutputFolder {
 public:
  // Why `path` cannot be the output folder (it is not a folder, or is
  // missing where no folder can be made), or "" when it can.
  static std::string refusal(const std::string& path);

  // Makes `path` and its missing parents; false, with a message printed,
  // when it cannot.
  bool make(const std::string& path);
  // Its real path, links resolved.
  const std::string& real() const { return real_; }
  // Removes, deepest first, the folders make() made that are still empty.
  void remove_unused() const;

 private:
  std::vector<std::string> made_;
  std::string real_;
};

// The name the profiler's setting is given for a folder: its real path,
// where that fits a property value (90 bytes) and holds no comma (which
// would end the property list's entry); else a link to it, made in a
// private (0700) temporary folder of the launcher's own, which the
// profiler follows to the folder and then names by its real path. The link
// and its folder are removed by remove() or at the end of this object.
class ProfilerPath {
 public:
  ProfilerPath() = default;
  ProfilerPath(const ProfilerPath&) = delete;
  ProfilerPath& operator=(const ProfilerPath&) = delete;
  ~ProfilerPath() { remove(); }

  // False, with a message printed, when no such name can be made.
  bool make(const std::string& real);
  const std::string& path() const { return path_; }
  bool is_link() const { return !folder_.empty(); }
  void remove();

 private:
  std::string path_;
  std::string folder_;  // the private folder holding the link, "" when none
};

}  // namespace kxprof
