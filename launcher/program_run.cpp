#include "program_run.h"

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace kxprof {

namespace {

volatile sig_atomic_t g_child = 0;
int g_end_signal = 0;  // the signal that ended the program, 0 when it exited

// The signals the launcher takes over while the program runs, and what it
// was handed for each: the program gets those back, so that one started
// under nohup, or in the background of a script, still ignores what it was
// meant to ignore.
constexpr int kTakenSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
struct sigaction g_inherited[std::size(kTakenSignals)];

void pass_on(int signal) {
  if (g_child > 0) kill(pid_t(g_child), signal);
}

void set_action(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

}  // namespace

int run_program(char** argv) {
  std::fflush(nullptr);
  for (size_t i = 0; i < std::size(kTakenSignals); ++i) sigaction(kTakenSignals[i], nullptr, &g_inherited[i]);
  set_action(SIGINT, SIG_IGN);
  set_action(SIGQUIT, SIG_IGN);
  set_action(SIGTERM, pass_on);
  set_action(SIGHUP, pass_on);
  pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "kxprof: cannot start %s: %s\n", argv[0], std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    // Ignored signals stay ignored across exec: the program gets what the
    // launcher was handed, not the launcher's own choices.
    for (size_t i = 0; i < std::size(kTakenSignals); ++i) sigaction(kTakenSignals[i], &g_inherited[i], nullptr);
    execvp(argv[0], argv);
    int error = errno;
    std::fprintf(stderr, "kxprof: cannot run %s: %s\n", argv[0], std::strerror(error));
    _exit(error == ENOENT ? 127 : 126);
  }
  g_child = child;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "kxprof: cannot wait for %s: %s\n", argv[0], std::strerror(errno));
      return 1;
    }
  }
  g_child = 0;
  if (WIFSIGNALED(status)) {
    g_end_signal = WTERMSIG(status);
    std::fprintf(stderr, "kxprof: %s ended by signal %d (%s)%s\n", argv[0], WTERMSIG(status),
                 strsignal(WTERMSIG(status)), WCOREDUMP(status) ? ", core dumped" : "");
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}

void end_as_program(int status) {
  if (g_end_signal != 0) {
    std::fflush(nullptr);
    struct rlimit no_core {};
    setrlimit(RLIMIT_CORE, &no_core);
    set_action(g_end_signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, g_end_signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(g_end_signal);
  }
  // A signal whose default does not end a process, or none.
  std::exit(status);
}

}  // namespace kxprof
