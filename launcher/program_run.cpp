#include "program_run.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "signal_names.h"

namespace kxprof {

namespace {

// The signals passed on: every one that would end or stop the launcher, or
// that the program may handle, less those that report a fault of the
// launcher's own (SEGV, BUS, FPE, ILL, TRAP, SYS) and the two no process
// can catch (KILL, STOP); and the real-time signals, added at run time.
constexpr int kPassedOn[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGABRT,  SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
                             SIGTERM, SIGSTKFLT, SIGCONT, SIGTSTP,  SIGTTIN, SIGTTOU, SIGURG,  SIGXCPU,
                             SIGXFSZ, SIGVTALRM, SIGPROF, SIGWINCH, SIGIO,   SIGPWR};

// What the launcher was handed, given back to the program: one started
// under nohup, or in the background of a script, still ignores what it was
// meant to ignore, and blocks what it was meant to block.
sigset_t g_taken, g_given_mask;
struct sigaction g_given[NSIG];

// Installed only so that no taken signal is ignored while it waits for
// sigwaitinfo: each stays blocked, and this never runs.
void never_runs(int) {}

void take_signals() {
  sigemptyset(&g_taken);
  for (int s : kPassedOn) sigaddset(&g_taken, s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&g_taken, s);
  sigaddset(&g_taken, SIGCHLD);
  sigprocmask(SIG_BLOCK, &g_taken, &g_given_mask);
  struct sigaction waiting {};
  waiting.sa_handler = never_runs;
  sigemptyset(&waiting.sa_mask);
  waiting.sa_flags = SA_RESTART;  // and no SA_NOCLDSTOP: the program's stops are reported
  for (int s = 1; s < NSIG; ++s)
    if (sigismember(&g_taken, s) == 1) sigaction(s, &waiting, &g_given[s]);
}

void give_back_signals() {
  for (int s = 1; s < NSIG; ++s)
    if (sigismember(&g_taken, s) == 1) sigaction(s, &g_given[s], nullptr);
  sigprocmask(SIG_SETMASK, &g_given_mask, nullptr);
}

bool sent_by_another(const siginfo_t& info, pid_t program) {
  const bool from_a_process = info.si_code == SI_USER || info.si_code == SI_QUEUE || info.si_code == SI_TKILL;
  return from_a_process && info.si_pid != getpid() && info.si_pid != program;
}

void pass_on(pid_t program, const siginfo_t& info) {
  if (info.si_code == SI_QUEUE) sigqueue(program, info.si_signo, info.si_value);
  else kill(program, info.si_signo);
}

// The launcher stops by `signal`, as the program did, and returns once
// continued. A TSTP, TTIN or TTOU at its default is dropped by the kernel
// in a process group with no parent outside it in the session (orphaned):
// then the launcher stops by SIGSTOP, which always stops.
void stop_as_program(int signal) {
  sigset_t only, pending;
  sigemptyset(&only);
  sigaddset(&only, signal);
  if (signal != SIGSTOP) {
    struct sigaction stopping {
    }, own;
    stopping.sa_handler = SIG_DFL;
    sigemptyset(&stopping.sa_mask);
    sigaction(signal, &stopping, &own);
    raise(signal);                             // pending while blocked,
    sigprocmask(SIG_UNBLOCK, &only, nullptr);  // taken, at its default, here
    sigprocmask(SIG_BLOCK, &only, nullptr);
    sigaction(signal, &own, nullptr);
  }
  // Whatever continues a stopped process sends it a SIGCONT, which stays
  // pending while blocked: none means that the launcher did not stop.
  sigpending(&pending);
  if (sigismember(&pending, SIGCONT) != 1) raise(SIGSTOP);
  // The SIGCONTs that continued the launcher are not the program's to get:
  // kill -CONT <launcher> is passed on by the caller when the program is
  // still stopped; a shell's fg reaches the program itself.
  sigset_t cont;
  sigemptyset(&cont);
  sigaddset(&cont, SIGCONT);
  const struct timespec now {};
  while (sigtimedwait(&cont, nullptr, &now) == SIGCONT) {
  }
}

ProgramEnd ended(const char* name, int status) {
  ProgramEnd end;
  end.ran = true;
  if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
    end.status = 128 + end.signal;
    std::fprintf(stderr, "kxprof: %s ended by signal %d (SIG%s, %s)%s\n", name, end.signal,
                 signal_name(end.signal).c_str(), strsignal(end.signal), WCOREDUMP(status) ? ", core dumped" : "");
  } else {
    end.status = WEXITSTATUS(status);
  }
  return end;
}

}  // namespace

pid_t start_program(char** argv, ProgramEnd* end) {
  std::fflush(nullptr);
  take_signals();
  // Closed by a successful exec; a failed one writes its errno into it.
  int exec_result[2];
  if (pipe2(exec_result, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "kxprof: cannot start %s: %s\n", argv[0], std::strerror(errno));
    end->status = 1;
    return -1;
  }
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "kxprof: cannot start %s: %s\n", argv[0], std::strerror(errno));
    end->status = 1;
    return -1;
  }
  if (child == 0) {
    close(exec_result[0]);
    give_back_signals();
    execvp(argv[0], argv);
    const int error = errno;
    ssize_t ignored = write(exec_result[1], &error, sizeof error);
    (void)ignored;
    _exit(error == ENOENT ? 127 : 126);
  }
  close(exec_result[1]);
  int error = 0;
  ssize_t got;
  while ((got = read(exec_result[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(exec_result[0]);
  if (got <= 0) return child;
  std::fprintf(stderr, "kxprof: cannot run %s: %s\n", argv[0], std::strerror(error));
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  end->status = error == ENOENT ? 127 : 126;
  return -1;
}

ProgramEnd wait_for_program(pid_t program, const char* name) {
  for (;;) {
    siginfo_t info;
    const int signal = sigwaitinfo(&g_taken, &info);
    if (signal < 0) continue;  // EINTR: a stop and continue of the launcher
    if (signal != SIGCHLD) {
      if (sent_by_another(info, program)) pass_on(program, info);
      continue;
    }
    // Each change of the program's state; SIGCHLDs merge, so all of them.
    bool resume = false;
    for (;;) {
      int status = 0;
      const pid_t got = waitpid(program, &status, WNOHANG | WUNTRACED | WCONTINUED);
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "kxprof: cannot wait for %s: %s\n", name, std::strerror(errno));
        return ProgramEnd{1, 0, true};
      }
      if (WIFSTOPPED(status)) {
        stop_as_program(WSTOPSIG(status));
        resume = true;  // unless what continued the launcher continued the program too
      } else if (WIFCONTINUED(status)) {
        resume = false;
      } else {
        return ended(name, status);
      }
    }
    if (resume) kill(program, SIGCONT);
  }
}

void end_as_program(const ProgramEnd& end) {
  if (end.signal != 0) {
    std::fflush(nullptr);
    struct rlimit no_core {};
    setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(end.signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, end.signal);
    raise(end.signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
  }
  // A signal whose default does not end a process, or none.
  std::exit(end.status);
}

}  // namespace kxprof
