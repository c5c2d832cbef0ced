// Which report folders are this run's. Other runs may share the output
// folder, at the same time or before: each process of a run is given the
// run's token (the control run_token), which the profiler writes into
// run_token.txt as soon as it makes its folder, so a folder is the run's
// when that file holds the token, whatever the folder's name or times.
#pragma once

#include <string>
#include <vector>

namespace kxprof {

// A token no other run has: the launcher's pid and 64 random bits.
std::string make_run_token();

struct RunFolder {
  std::string path;
  std::vector<std::string> files;  // what it holds, the reports in the profiler's order first
};

// `folder` itself, when a process of the run `token` wrote to it.
std::vector<RunFolder> run_folder(const std::string& folder, const std::string& token);

// The folders directly inside `parent` that processes of the run wrote to,
// sorted by name.
std::vector<RunFolder> run_folders_in(const std::string& parent, const std::string& token);

}  // namespace kxprof
