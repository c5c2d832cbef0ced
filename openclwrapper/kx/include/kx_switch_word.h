// An on/off setting as people write it: 1, yes, true or on; 0, no, false or
// off; in any case ("Yes", "OFF"). One rule for every reader of such a
// setting (the profiler's controls, the services library's reading of the
// log file control, the launcher's options), so that a value one of them
// takes as on is never off for another.
#pragma once

#include <cstddef>

// 1 for an on word, 0 for an off word, -1 for any other text (`length`
// bytes, no NUL needed).
inline int kx_switch_word(const char* text, std::size_t length) {
  static constexpr const char* kWords[] = {"0", "no", "false", "off", "1", "yes", "true", "on"};
  for (int i = 0; i < 8; ++i) {
    const char* word = kWords[i];
    std::size_t at = 0;
    for (; at < length && word[at]; ++at) {
      char c = text[at];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      if (c != word[at]) break;
    }
    if (at == length && !word[at]) return i < 4 ? 0 : 1;
  }
  return -1;
}
