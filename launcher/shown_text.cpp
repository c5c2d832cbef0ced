/*
 * Makes strings of arbitrary bytes fit to show in a terminal, a shell line, HTML or a URL, and
 * formats durations. The terminal, shell and HTML functions share one walk: utf8_length measures
 * the character at a position, is_control judges it, and the position moves on by its length, or
 * by one byte where no valid character starts. Each then differs only in what it writes for the
 * bytes it will not copy. url_segment works byte by byte and needs no decoding.
 */
#include "shown_text.h"

#include <cmath>
#include <cstdio>

namespace kxprof {

namespace {

// The length of the valid UTF-8 character at `at` (1 to 4), or 0 where none
// starts there: a stray continuation byte, an overlong form, a surrogate, a
// value past U+10FFFF, or a character cut short.
std::size_t utf8_length(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(at);
  if (c < 0x80) return 1;
  std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  // The bounds test has to come before the loop below, which reads n - 1 further bytes.
  if (n == 0 || c >= 0xf5 || c == 0xc0 || c == 0xc1 || at + n > text.size()) return 0;
  // Keeps the lead byte's payload bits: for n = 3 the mask is 0x0f, so E2 82 AC starts as 2 and
  // ends as 0x20AC.
  unsigned value = c & (0x7f >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
    value = value << 6 | (byte(at + i) & 0x3f);
  }
  // Overlong forms show only in the decoded value: E0 80 AF gives 0x2F, below the 0x800 where
  // three-byte characters begin.
  if ((n == 3 && value < 0x800) || (n == 4 && value < 0x10000) || (value >= 0xd800 && value <= 0xdfff) ||
      value > 0x10ffff)
    return 0;
  return n;
}

// A C0 control, DEL, or (two bytes) a C1 control.
bool is_control(const std::string& text, std::size_t at, std::size_t n) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (n == 1) return c < 0x20 || c == 0x7f;
  // C1 controls are U+0080 to U+009F, encoded C2 80 to C2 9F. C2 A0, the no-break space, is
  // already text.
  return n == 2 && c == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0;
}

void hex_escape(std::string& out, unsigned char c) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\x%02x", c);
  out += escape;
}

// Whether `text` needs any escape for a terminal.
bool needs_escapes(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = utf8_length(text, at);
    if (n == 0 || is_control(text, at, n)) return true;
    at += n;
  }
  return false;
}

}  // namespace

std::string terminal_text(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = utf8_length(text, at);
    if (n == 0 || is_control(text, at, n)) {
      // An invalid byte is escaped alone and decoding resumes at the next one. A C1 control has
      // both bytes escaped, as in \xc2\x85.
      for (std::size_t i = 0; i < (n ? n : 1); ++i) hex_escape(out, static_cast<unsigned char>(text[at + i]));
      at += n ? n : 1;
      continue;
    }
    out.append(text, at, n);
    at += n;
  }
  return out;
}

// Words are kept or dropped whole, never cut inside, so no quote is left open. `max` counts bytes
// and is soft: with 100, a word is begun only while fewer than 100 are written, and is kept if the
// line then stays within 140.
std::string shell_words(const std::vector<std::string>& words, std::size_t max) {
  std::string out;
  for (const std::string& word : words) {
    if (out.size() >= max) {
      out += " ...";
      break;
    }
    if (!out.empty()) out += ' ';
    // An empty argument is not plain: it must appear as '' or it would vanish from the line.
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789_./=:,+@%^-") == std::string::npos;
    std::string shown;
    if (plain) {
      shown = word;
    } else if (!needs_escapes(word)) {
      shown = "'";
      // Nothing can be escaped inside '...', so a quote closes the string, adds \' and reopens it:
      // it's becomes 'it'\''s'.
      for (char c : word) shown += c == '\'' ? std::string("'\\''") : std::string(1, c);
      shown += "'";
    } else {
      shown = "$'";
      for (std::size_t at = 0; at < word.size();) {
        const std::size_t n = utf8_length(word, at);
        if (n == 0 || is_control(word, at, n)) {
          for (std::size_t i = 0; i < (n ? n : 1); ++i) hex_escape(shown, static_cast<unsigned char>(word[at + i]));
          at += n ? n : 1;
          continue;
        }
        // Within $'...' a backslash starts an escape, so the word's own backslashes are doubled,
        // unlike in the plain quotes above.
        if (word[at] == '\'' || word[at] == '\\') shown += '\\';
        shown.append(word, at, n);
        at += n;
      }
      shown += "'";
    }
    if (out.size() + shown.size() > max + 40) {
      out += "...";
      break;
    }
    out += shown;
  }
  return out;
}

std::string html_text(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = utf8_length(text, at);
    const auto c = static_cast<unsigned char>(text[at]);
    if (n == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD
      ++at;
      continue;
    }
    // From here on the character starts at `at - n`, while `c` still holds its first byte.
    at += n;
    if (n == 2 && is_control(text, at - n, n)) {
      out += "\xef\xbf\xbd";
    } else if (n > 1) {
      out.append(text, at - n, n);
    } else if (c < 0x20 || c == 0x7f) {
      // The symbol is written as three UTF-8 bytes: a newline, 0x0A, becomes U+240A, E2 90 8A.
      // Tabs and newlines are replaced too, so the text stays on one line.
      const unsigned symbol = c == 0x7f ? 0x2421 : 0x2400 + c;  // U+2400 CONTROL PICTURES
      out += char(0xe0 | (symbol >> 12));
      out += char(0x80 | ((symbol >> 6) & 0x3f));
      out += char(0x80 | (symbol & 0x3f));
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '\'') {
      out += "&#39;";
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string duration_text(double us) {
  const char* unit = "\u00b5s";
  double shown = us;
  // Rounded as printed, so that 999.9996 µs reads as 1.000 ms.
  if (std::fabs(shown) >= 999.9995) shown = us / 1e3, unit = "ms";
  // Seconds are reached only from "ms", whose first byte is 'm': 999999.6 becomes 999.9996 ms,
  // then "1.000 s".
  if (std::fabs(shown) >= 999.9995 && unit[0] == 'm') shown = us / 1e6, unit = "s";
  char text[64];
  std::snprintf(text, sizeof text, "%.3f %s", shown, unit);
  return text;
}

std::string url_segment(const std::string& name) {
  std::string out;
  for (char ch : name) {
    // Unsigned, or a byte above 0x7F could be negative and print as more than two hex digits.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

}  // namespace kxprof
