// The one entry that writes every report the controls ask for, into the
// run's folder: at the end, periodically, and at a stop signal.
#pragma once

#include <cstdint>

// Everything here is the library's own: addressed directly, never through
// the GOT.
#pragma GCC visibility push(hidden)
namespace m3dtools {

// What one writing of the reports did.
struct ReportsWritten {
  int written = 0;          // report files renamed into place
  int failed = 0;           // report files refused or not written
  bool busy = false;        // another writer was at work (only without waiting)
  const char* folder = "";  // the run's folder in full ("" when none), until the next call
};

// Writes every report the controls ask for, whole, from what the threads
// have recorded so far (events not yet read are left out), into the run's
// folder, which the first call chooses and makes. Callable any number of
// times in a run: each call replaces the files of the one before. Calls are
// serialised: with `wait` false a call made while another is writing
// returns at once with `busy` set. `final_reports` also sends the tables to
// the log and ends with a line naming the folder and each file written and
// not written; otherwise only failures are logged. `stop_signal`: the
// signal whose handling makes these the final reports (0: the release),
// which summary.json says the process ended by.
ReportsWritten write_reports(std::uint64_t end_ticks, bool final_reports, bool wait = true, int stop_signal = 0);

}  // namespace m3dtools
#pragma GCC visibility pop
