// Laid out as a manual page (cmake/kxprof_man.sh turns it into one): section
// names flush left, subsections at three columns, option lines at seven,
// their text at fourteen.
#include "launch_help.h"

#include <string>

#include "control_options.h"
#include "profiler_settings.h"

#ifndef KXPROF_VERSION
#error "KXPROF_VERSION is the project's version"
#endif

namespace kxprof {

namespace {

// Prints `text` as an indented paragraph of at most 78 columns.
void print_wrapped(std::FILE* out, const std::string& text) {
  std::string line;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    if (!line.empty() && 14 + line.size() + 1 + word.size() > 78) {
      std::fprintf(out, "              %s\n", line.c_str());
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    start = end + 1;
  }
  if (!line.empty()) std::fprintf(out, "              %s\n", line.c_str());
}

}  // namespace

void print_version(std::FILE* out) { std::fprintf(out, "kxprof (openclwrapper) %s\n", KXPROF_VERSION); }

void print_help(std::FILE* out) {
  std::fprintf(out,
      "NAME\n"
      "       kxprof - run a program through the OpenCL stack with its profiler on\n"
      "\n"
      "SYNOPSIS\n"
      "       kxprof [options] [--] program [arguments...]\n"
      "       kxprof --compare before-folder after-folder\n"
      "       kxprof --help | --version\n"
      "\n"
      "DESCRIPTION\n"
      "       Runs program with this tree's libOpenCL.so.1 and vendor libraries, found\n"
      "       beside kxprof, and with the reference tools library profiling it. The\n"
      "       program needs no change: any program linked against an OpenCL loader\n"
      "       runs. kxprof says the program's pid as it starts it. Every profiled\n"
      "       process of the run (the program and those it starts) writes its\n"
      "       reports to a folder of its own, <process>-<pid>, inside the output\n"
      "       folder. At the end kxprof lists the folders the run's processes wrote\n"
      "       to, each with the files it holds, and prints a short summary to\n"
      "       standard error: the kernels that took the most device time and the API\n"
      "       functions that took the most host time, over all processes. Other\n"
      "       runs may share the output folder: each process marks its folder with\n"
      "       the run's token, and a run's summary covers its own processes only.\n"
      "       Where no process wrote, kxprof says what it knows: the program did\n"
      "       not run, ended by a signal, or exited having made no OpenCL call.\n"
      "\n"
      "       The environment is kept: an LD_LIBRARY_PATH comes after this tree's\n"
      "       library folder, and an OPENCLWRAPPER_PROPERTIES list after the settings\n"
      "       kxprof makes, less its entries for the keys kxprof sets. Within a list\n"
      "       the first entry of a key counts and later ones are ignored, so kxprof\n"
      "       warns about a key the list gives twice.\n"
      "\n"
      "       The second form compares two report folders (a process's folder, or an\n"
      "       output folder of kxprof, whose processes are added up): per kernel and\n"
      "       per API function, the count, mean and total of each, and the ratio of\n"
      "       the means (after / before). Only regular files of at most 64 MiB are\n"
      "       read, never through a link; a row that is not a name and numbers is\n"
      "       left out with a line saying so.\n"
      "\n"
      "OPTIONS\n"
      "       A long option may be shortened to any prefix that names it alone. A\n"
      "       value follows '=' or comes as the next argument (-oFOLDER too); a\n"
      "       control that is on or off takes yes or no, true or false, on or off,\n"
      "       1 or 0, in any case (Yes, OFF), as the profiler's properties do; a\n"
      "       signal is a name (USR2, SIGUSR2, RTMIN+1) or a number.\n"
      "\n"
      "       -o, --output=FOLDER\n"
      "              The output folder, made if missing (default: kxprof-<pid> in the\n"
      "              current folder), in which each process makes its report folder\n"
      "              (the control output_parent). Any path the file system takes: one\n"
      "              longer than a property value holds (90 bytes), or with a comma,\n"
      "              reaches the profiler through a link of kxprof's own in a private\n"
      "              temporary folder, removed at the end. It must be a folder, or\n"
      "              missing in one kxprof may write to; the folders kxprof made and\n"
      "              no report went to are removed at the end.\n"
      "\n"
      "       --output-dir=FOLDER\n"
      "              Every process's reports into FOLDER itself (the control\n"
      "              output_dir), each process replacing the files another wrote, in\n"
      "              place of a folder per process; taken as -o is, and excluding it.\n"
      "\n"
      "       --trace=FILE\n"
      "              Trace every driver call into FILE, in the text format of systrace\n"
      "              (debug.dvk.trace_driver_calls=1 and the graphics trace tag). FILE\n"
      "              is a regular file, emptied, or made: a FIFO, a device or a link\n"
      "              there is refused, as the trace marker would refuse it.\n"
      "\n"
      "       -q, --quiet\n"
      "              The stack's log lines (the OpenCL library's and the profiler's)\n"
      "              go to log.txt in each process's report folder instead of the\n"
      "              program's standard error, which keeps the program's own output\n"
      "              alone; kxprof's own lines stay on its standard error. Lines\n"
      "              written before the folder is made wait in memory (16 KiB) and\n"
      "              come first. The same as --log-file.\n"
      "\n"
      "       --window[=SIGNAL]\n"
      "              Start with profiling off; each SIGNAL sent to a process of the\n"
      "              run, or to kxprof, which passes it on to the program, turns it on\n"
      "              and off in turn (default USR2: kill -USR2 <pid>, with either pid\n"
      "              kxprof says at the start). The same as --start-paused\n"
      "              --window-signal=SIGNAL.\n"
      "\n"
      "       -h, --help\n"
      "              Print this text.\n"
      "\n"
      "       --version\n"
      "              Print kxprof's version.\n"
      "\n"
      "   Profiler controls\n"
      "       One option per control: --name=VALUE sets the property\n"
      "       debug.cl.profiler.<name>; a control that is on or off may also be\n"
      "       given as --name (on) or --no-name (off). Unset controls keep their\n"
      "       defaults.\n");
  for (int c = 0; c < m3dtools::kControlCount; ++c) {
    const m3dtools::ControlInfo& info = m3dtools::kControls[c];
    // The launcher's own, and output_dir, which is described above.
    if (is_launchers_control(info.name) || std::strcmp(info.name, "output_dir") == 0) continue;
    const std::string name = option_name(info.name);
    std::string range;
    if (info.kind == m3dtools::ControlType::BOOL) {
      std::fprintf(out, "\n       --%s[=yes|no], --no-%s\n", name.c_str(), name.c_str());
    } else if (std::strcmp(info.name, "window_signal") == 0) {
      std::fprintf(out, "\n       --%s=SIGNAL\n", name.c_str());
    } else if (info.kind == m3dtools::ControlType::INT) {
      std::fprintf(out, "\n       --%s=NUMBER\n", name.c_str());
      range = ", from " + std::to_string(info.minimum) + " to " + std::to_string(info.maximum);
    } else {
      std::fprintf(out, "\n       --%s=TEXT\n", name.c_str());
    }
    print_wrapped(out, std::string(info.help) + " (default: " + m3dtools::shown_default(info) + range + ").");
  }
  std::fprintf(out,
      "\n"
      "SIGNALS\n"
      "       A signal another process sends to kxprof (kill, sigqueue) is passed on\n"
      "       to the program, a sigqueue value with it: HUP, INT, QUIT, TERM, USR1,\n"
      "       USR2, ALRM, WINCH, CONT, PIPE, ABRT, the real-time signals and the\n"
      "       others that would end or stop kxprof (SIGKILL and SIGSTOP cannot be\n"
      "       caught). One the terminal sends to the foreground process group\n"
      "       (Ctrl-C, Ctrl-\\, Ctrl-Z, a hang-up, a new window size) reaches the\n"
      "       program directly and is not passed on, so one Ctrl-C stays one; one\n"
      "       the program sends to kxprof is not passed back to it. A signal another\n"
      "       process sends to the whole process group (kill -- -PGID) reaches the\n"
      "       program directly and again through kxprof. When the program stops\n"
      "       (TSTP, STOP, TTIN, TTOU), kxprof stops by the same signal, so that a\n"
      "       shell reports the job as stopped, and continues the program when it\n"
      "       is continued. kxprof outlives the program and prints its summary.\n"
      "\n"
      "ENVIRONMENT\n"
      "       kxprof sets LD_LIBRARY_PATH (this tree's library folder first),\n"
      "       OPENCLWRAPPER_VENDOR_ROOT (this tree's vendor root),\n"
      "       OPENCLWRAPPER_PROPERTIES (its settings first, then the list it was given\n"
      "       less the keys kxprof sets) and with --trace OPENCLWRAPPER_TRACE_MARKER;\n"
      "       it removes VIREON_PROFILER_ENABLE_OPENCL, which could cancel the\n"
      "       profiler's setting. TMPDIR holds the private folder of a long output\n"
      "       folder's link. Set-id programs ignore all of these and run unprofiled.\n"
      "\n"
      "EXIT STATUS\n"
      "       The program's exit status; when a signal n ended it, kxprof ends by the\n"
      "       same signal (a shell reports 128 + n), leaving no core file of its own;\n"
      "       127 when the program cannot be found, 126 when it cannot be\n"
      "       run; 2 for a usage error; 1 when kxprof itself cannot go on (an output\n"
      "       folder it cannot make or use, a trace file it refuses). The comparing\n"
      "       form exits with 0, or 1 when a folder holds no reports.\n"
      "\n"
      "FILES\n"
      "       Each process's report folder, <output folder>/<process>-<pid>/ (or the\n"
      "       folder of --output-dir), holds what the profiler's controls choose:\n"
      "       host_timing.txt (--host-timing), device_timing.txt (--device-timing),\n"
      "       leaks.txt (--leaks), report.html (--html-report), summary.json (the\n"
      "       run's figures, for programs to read), the trace: trace.pftrace, or\n"
      "       timeline.json with --timeline-json, and with --timeline-keep-last its\n"
      "       parts taking turns, trace-2.pftrace, trace-3.pftrace, ...\n"
      "       (timeline-2.json, ...), calls.txt (--call-log), log.txt (--quiet; in\n"
      "       the one folder of --output-dir, log-<pid>.txt for each process after\n"
      "       the first), and run_token.txt, the mark of kxprof's run. The output\n"
      "       folder also holds index.html, kxprof's page of the run's processes. A\n"
      "       report is replaced whole at each writing; the trace, calls.txt and\n"
      "       log.txt grow as the program runs.\n"
      "\n"
      "EXAMPLES\n"
      "       kxprof ./saxpy 100000\n"
      "       kxprof -o before --no-timeline ./app; kxprof -o after --no-timeline ./app\n"
      "       kxprof --compare before after\n"
      "       kxprof --trace=calls.trace --call-log ./app --its-own-option\n"
      "       kxprof --quiet ./app 2>app-errors.txt\n"
      "       kxprof --window=RTMIN+1 ./app & sleep 5; kill -RTMIN+1 $!\n");
}

}  // namespace kxprof
