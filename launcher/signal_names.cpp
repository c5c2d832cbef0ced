/*
 * Translates between signal numbers and names, in both directions, from one table for the fixed
 * signals and by arithmetic for the real-time ones. The real-time limits are read at each call
 * instead of being in the constant table, since the C library may set them at run time. What
 * signal_name gives for a valid signal, signal_by_name takes back as the same number.
 */
#include "signal_names.h"

#include <signal.h>

#include <cctype>
#include <cstdlib>
#include <tuple>

namespace kxprof {

namespace {

struct Named {
  const char* name;
  int number;
};
// Order matters where two names share a number: signal_name returns the first, so ABRT comes
// before IOT and CHLD before CLD. Either name is accepted as input.
constexpr Named kNamed[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},       {"QUIT", SIGQUIT},     {"ILL", SIGILL},   {"TRAP", SIGTRAP},
    {"ABRT", SIGABRT}, {"IOT", SIGIOT},       {"BUS", SIGBUS},       {"FPE", SIGFPE},   {"KILL", SIGKILL},
    {"USR1", SIGUSR1}, {"SEGV", SIGSEGV},     {"USR2", SIGUSR2},     {"PIPE", SIGPIPE}, {"ALRM", SIGALRM},
    {"TERM", SIGTERM}, {"STKFLT", SIGSTKFLT}, {"CHLD", SIGCHLD},     {"CLD", SIGCHLD},  {"CONT", SIGCONT},
    {"STOP", SIGSTOP}, {"TSTP", SIGTSTP},     {"TTIN", SIGTTIN},     {"TTOU", SIGTTOU}, {"URG", SIGURG},
    {"XCPU", SIGXCPU}, {"XFSZ", SIGXFSZ},     {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"WINCH", SIGWINCH},
    {"IO", SIGIO},     {"POLL", SIGPOLL},     {"PWR", SIGPWR},       {"SYS", SIGSYS},
};

// A small decimal number: digits only.
int small_number(const std::string& text) {
  // Three digits at most keep atoi far from overflow. -1 means "not a number", which leaves 0 as a
  // value of its own.
  if (text.empty() || text.size() > 3) return -1;
  for (char c : text)
    if (c < '0' || c > '9') return -1;
  return std::atoi(text.c_str());
}

}  // namespace

int signal_by_name(const std::string& given) {
  // Text that is a number ends here, in range or not: "0" and "999" both give 0 without trying the
  // names.
  if (int n = small_number(given); n >= 0) return n > 0 && n <= SIGRTMAX ? n : 0;
  std::string text;
  for (char c : given) text += char(std::toupper(static_cast<unsigned char>(c)));
  if (text.rfind("SIG", 0) == 0) text.erase(0, 3);
  for (const Named& s : kNamed)
    if (text == s.name) return s.number;
  for (const auto& [name, base, step] : {std::tuple{"RTMIN", SIGRTMIN, 1}, std::tuple{"RTMAX", SIGRTMAX, -1}}) {
    const std::string prefix = name;
    if (text.rfind(prefix, 0) != 0) continue;
    const std::string rest = text.substr(prefix.size());
    if (rest.empty()) return base;
    if (rest[0] != (step > 0 ? '+' : '-')) return 0;
    const int offset = small_number(rest.substr(1));
    // With SIGRTMAX at 64, "RTMAX-2" gives 64 - 2 = 62. A malformed offset is -1 and is refused
    // below, whatever sum it makes here.
    const int signal = base + step * offset;
    return offset >= 0 && signal >= SIGRTMIN && signal <= SIGRTMAX ? signal : 0;
  }
  return 0;
}

std::string signal_name(int signal) {
  for (const Named& s : kNamed)
    if (s.number == signal) return s.name;
  if (signal == SIGRTMIN) return "RTMIN";
  // Real-time signals are always counted up from RTMIN, so one given as "RTMAX-2" is shown in the
  // other form.
  if (signal > SIGRTMIN && signal <= SIGRTMAX) return "RTMIN+" + std::to_string(signal - SIGRTMIN);
  return std::to_string(signal);
}

bool is_window_signal(int signal) {
  return signal == SIGUSR1 || signal == SIGUSR2 || (signal >= SIGRTMIN && signal <= SIGRTMAX);
}

}  // namespace kxprof
