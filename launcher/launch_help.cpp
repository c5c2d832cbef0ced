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
  // The words gathered for the current output line, without the indent, which is added only when
  // the line is printed. An empty value means that no word has been placed yet, and the tests of
  // line.empty() below depend on that.
  std::string line;
  std::size_t start = 0;
  // Each pass takes one word, up to the next space or the end of the text. Only the space
  // character separates words: a newline inside the text would be copied through and would upset
  // the column count. An empty text never enters the loop and prints nothing, not even a blank
  // line.
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    // The last word has no space after it, so find gives npos. Using the text's length instead
    // keeps the arithmetic on end below meaningful, both for the word's length and for the step to
    // the next start.
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    // The sum is the width the line would have with this word added: 14 columns of indent, the
    // words so far, one space and the word. With 60 characters gathered, a word of 3 gives 14 + 60
    // + 1 + 3 = 78 and still fits, while one of 4 gives 79 and starts a new line. The check for an
    // empty line lets a word of more than 64 characters through: it is printed whole on a line of
    // its own, past column 78, as words are never split. Sizes are bytes, so a character of
    // several bytes counts as several columns.
    if (!line.empty() && 14 + line.size() + 1 + word.size() > 78) {
      // The literal's 14 spaces are the 14 in the width test above, and the printing after the
      // loop uses the same indent. A change to one needs the same change in the other two, or the
      // limit of 78 no longer holds.
      std::fprintf(out, "              %s\n", line.c_str());
      // Emptying the line makes the word that did not fit the first of the next line, with no
      // space in front of it.
      line.clear();
    }
    // The space goes before a word, not after it, so no line ends in a separator that was not
    // counted. Two spaces in a row in the text yield an empty word, which adds one more space: the
    // pair survives inside a line, but is dropped where a line begins.
    line += (line.empty() ? "" : " ") + word;
    // Steps over the space. After the last word end is the text's length, so start becomes one
    // more than that and the loop's condition ends it; substr is never called with such a start.
    start = end + 1;
  }
  // The loop prints a line only when a further word overflows it, so the last line is still
  // waiting here. It is empty only when the text held no words.
  if (!line.empty()) std::fprintf(out, "              %s\n", line.c_str());
}

}  // namespace

// KXPROF_VERSION has to be defined as a quoted string, since it is handed to %s as an argument.
// The stream is the caller's choice, as it is for print_help.
void print_version(std::FILE* out) { std::fprintf(out, "kxprof (openclwrapper) %s\n", KXPROF_VERSION); }

// Writes the page in three steps whose order makes its structure: fixed text that ends inside the
// subsection on profiler controls, one entry per control from the kControls table, then the
// remaining sections. The launcher's own options are described by hand in the fixed text, so one
// added to parse_options needs an entry written here, while a control added to the table gets its
// entry from the loop.
void print_help(std::FILE* out) {
  // The adjacent literals join into a single format string, so a percent sign added to this text
  // must be doubled, and each literal needs its own \n. Several statements here mirror
  // parse_options and must change with it: USR2 as the default of --window, -o and --output-dir
  // excluding each other, and the options that go only with --compare.
  std::fprintf(out,
               "NAME\n"
               "       kxprof - run a program through the OpenCL stack with its profiler on\n"
               "\n"
               "SYNOPSIS\n"
               "       kxprof [options] [--] program [arguments...]\n"
               "       kxprof --compare [--all] [--compare-html=FILE] before after\n"
               "       kxprof --help | --version\n"
               "\n"
               "DESCRIPTION\n"
               "       Runs program with this tree's libOpenCL.so.1 and vendor libraries, found\n"
               "       beside kxprof, and with the reference tools library profiling it. The\n"
               "       program needs no change: any program linked against an OpenCL loader\n"
               "       runs. kxprof says the program's pid as it starts it. Every profiled\n"
               "       process of the run (the program and those it starts) writes its\n"
               "       reports to a folder of its own, <process>-<pid>, inside the output\n"
               "       folder. At the end kxprof reads each process's summary.json and\n"
               "       prints a short summary to standard error: the program's command line\n"
               "       and how it ended, the run's times, calls, device commands, builds,\n"
               "       objects alive and what limits dropped; the folders the run's processes\n"
               "       wrote to, each with the files it holds; the kernels that took the most\n"
               "       device time and the API functions that took the most host time, over\n"
               "       all processes. A run of many processes gets index.html in the output\n"
               "       folder, a row per process with a link to its report.html, and the\n"
               "       summary names the busiest five in place of every folder. Other\n"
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
               "       The second form compares two runs, each an output folder of kxprof\n"
               "       or one process's report folder, from each process's summary.json; a\n"
               "       folder of several processes is taken as a whole, its processes added\n"
               "       up. It prints the totals (time in API calls, device time, run time,\n"
               "       with their calls, commands and processes), then per kernel, command\n"
               "       type, dispatch shape, transfer, transfer size range and API function\n"
               "       the total before and after, the change, the counts and the means,\n"
               "       rows sorted by the size of the change, either way, the top ten of\n"
               "       each table unless --all is given. A row of one run only says new or\n"
               "       gone; \"counts differ\" marks a row whose counts differ, whose means\n"
               "       are then the figures to compare. Only regular files of at most 64 MiB\n"
               "       are read, never through a link; a missing or malformed summary.json\n"
               "       stops it with a line naming the file.\n"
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
               "       --compare\n"
               "              The comparing form (see above); its options come before its two\n"
               "              folders.\n"
               "\n"
               "       --all\n"
               "              With --compare: every row of each table, not the top ten.\n"
               "\n"
               "       --compare-html=FILE\n"
               "              With --compare: the comparison also as a self-contained HTML\n"
               "              page, every row, written through a new temporary file renamed\n"
               "              over FILE; a link, a FIFO or a folder at FILE is refused, and a\n"
               "              failed write leaves FILE as it was.\n"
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
  // Walks the same table, in the same order, as parse_options does when it builds its option list,
  // which keeps the page and the accepted options in step.
  for (int c = 0; c < m3dtools::kControlCount; ++c) {
    // The skip that follows matches parse_options, which adds no option for a control that
    // is_launchers_control accepts, except output_parent as another spelling of -o. The output_dir
    // control does become an option there, but an entry here would describe it a second time.
    const m3dtools::ControlInfo& info = m3dtools::kControls[c];
    // The launcher's own, and output_dir, which is described above.
    if (is_launchers_control(info.name) || std::strcmp(info.name, "output_dir") == 0) continue;
    // option_name is also what parse_options registers the option under, so the spelling shown is
    // the spelling accepted: host_timing appears as --host-timing.
    const std::string name = option_name(info.name);
    // Filled in only by the number branch below. For the other kinds it stays empty and adds
    // nothing to the sentence built at the end.
    std::string range;
    // The order of these tests matters: window_signal is picked out by name before the test for
    // INT, so that it is shown as taking a signal, without a numeric range, whatever its kind in
    // the table.
    if (info.kind == m3dtools::ControlType::BOOL) {
      // The brackets show that the value is optional, as parse_options registers it; without one
      // the control is set to 1, and the --no- form sets it to 0. getopt_long takes an optional
      // value only when it is attached with '=': in "--name no" the word no would be the first
      // operand, and so the program to run.
      std::fprintf(out, "\n       --%s[=yes|no], --no-%s\n", name.c_str(), name.c_str());
    } else if (std::strcmp(info.name, "window_signal") == 0) {
      // control_value accepts a name here and stores the signal's number, or 0 for none. A range
      // of numbers would mislead, because only USR1, USR2 and the real-time signals pass its
      // check.
      std::fprintf(out, "\n       --%s=SIGNAL\n", name.c_str());
    } else if (info.kind == m3dtools::ControlType::INT) {
      std::fprintf(out, "\n       --%s=NUMBER\n", name.c_str());
      // These are the same two limits that control_value quotes when it refuses a number as out of
      // range. With a minimum of 1 and a maximum of 9, the piece reads ", from 1 to 9"; its
      // leading comma lets it follow the default directly.
      range = ", from " + std::to_string(info.minimum) + " to " + std::to_string(info.maximum);
    } else {
      // Any other kind is shown as text. Its value is required, and control_value refuses one that
      // is too long or that contains a comma.
      std::fprintf(out, "\n       --%s=TEXT\n", name.c_str());
    }
    // Joins help, default and range into one text before wrapping, so a line may break anywhere
    // among them. With a default of 5 and the range above, it ends in "(default: 5, from 1 to 9)."
    // The closing full stop is added here, so a help text in the table should not bring its own.
    // The conversion to std::string comes first so that the pieces that follow are appended to a
    // string.
    print_wrapped(out, std::string(info.help) + " (default: " + m3dtools::shown_default(info) + range + ").");
  }
  // The opening newline leaves a blank line after the last control's paragraph, and the flush-left
  // section name ends the subsection the loop was filling. This is a format string too, so the
  // rule on percent signs holds, and the doubled backslash prints as one. The exit status 2 stated
  // for a usage error is the value usage_error returns in launch_options.cpp; the two have to
  // agree.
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
               "       form exits with 0, or 1 when a folder holds no reports, a summary.json\n"
               "       cannot be read or the page cannot be written.\n"
               "\n"
               "FILES\n"
               "       Each process's report folder, <output folder>/<process>-<pid>/ (or the\n"
               "       folder of --output-dir), holds what the profiler's controls choose:\n"
               "       host_timing.txt (--host-timing), device_timing.txt (--device-timing),\n"
               "       leaks.txt (--leaks), report.html (--html-report), summary.json (the\n"
               "       run's figures, which kxprof's summary, --compare and programs read), the\n"
               "       trace: trace.pftrace, or timeline.json with --timeline-json, and with\n"
               "       --timeline-keep-last its parts taking turns, trace-2.pftrace,\n"
               "       trace-3.pftrace, ... (timeline-2.json, ...), calls.txt (--call-log),\n"
               "       log.txt (--quiet; in the one folder of --output-dir, log-<pid>.txt for\n"
               "       each process after the first), and run_token.txt, the mark of kxprof's\n"
               "       run. For a run of more than one process, the output folder also holds\n"
               "       index.html, written by kxprof: every process, its command line, how it\n"
               "       ended, its totals and a link to its report. A report is replaced whole\n"
               "       at each writing; the trace, calls.txt and log.txt grow as the program\n"
               "       runs.\n"
               "\n"
               "EXAMPLES\n"
               "       kxprof ./saxpy 100000\n"
               "       kxprof -o before --no-timeline ./app; kxprof -o after --no-timeline ./app\n"
               "       kxprof --compare before after\n"
               "       kxprof --compare --all --compare-html=change.html before after\n"
               "       kxprof --trace=calls.trace --call-log ./app --its-own-option\n"
               "       kxprof --quiet ./app 2>app-errors.txt\n"
               "       kxprof --window=RTMIN+1 ./app & sleep 5; kill -RTMIN+1 $!\n");
}

}  // namespace kxprof
