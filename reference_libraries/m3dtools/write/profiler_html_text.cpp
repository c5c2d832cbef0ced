#include "profiler_html_text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "profiler_utf8.h"

namespace m3dtools {

namespace {

// Whether the valid character at `c` (`n` bytes) is one a page may not hold
// as it is, each an HTML parse error: a control character (C0 but tab, DEL,
// C1; a line break in a name would break the page's layout too) or a
// noncharacter (U+FDD0 to U+FDEF, and the last two of each plane).
bool unfit_for_html(const unsigned char* c, std::size_t n) {
  char32_t value = n == 1 ? c[0] : c[0] & (0x7f >> n);
  for (std::size_t i = 1; i < n; ++i) value = value << 6 | (c[i] & 0x3f);
  return (value < 0x20 && value != '\t') || (value >= 0x7f && value <= 0x9f) || (value >= 0xfdd0 && value <= 0xfdef) ||
         (value & 0xfffe) == 0xfffe;
}

// Printable ASCII that needs no entity: most of any name, copied in runs.
bool plain_ascii(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '<' && c != '>' && c != '&' && c != '"' && c != '\'';
}

}  // namespace

void append_html_text(std::string& out, const char* text, std::size_t max_characters) {
  const unsigned char* c = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t written = 0; *c; ++written) {
    if (written == max_characters) {
      out += "\u2026";
      return;
    }
    if (plain_ascii(*c)) {
      const unsigned char* end = c + 1;
      while (plain_ascii(*end) && std::size_t(end - c) < max_characters - written) ++end;
      out.append(reinterpret_cast<const char*>(c), std::size_t(end - c));
      written += std::size_t(end - c) - 1;
      c = end;
      continue;
    }
    switch (*c) {
      case '<': out += "&lt;", ++c; continue;
      case '>': out += "&gt;", ++c; continue;
      case '&': out += "&amp;", ++c; continue;
      case '"': out += "&quot;", ++c; continue;
      case '\'': out += "&#39;", ++c; continue;
      default: break;
    }
    std::size_t n = utf8_length(c, strnlen(reinterpret_cast<const char*>(c), 4));
    if (n == 0 || unfit_for_html(c, n)) {
      out += "\ufffd";  // not a character (a byte each), or not one for a page
      c += n ? n : 1;
    } else {
      out.append(reinterpret_cast<const char*>(c), n);
      c += n;
    }
  }
}

void append_uint(std::string& out, unsigned long long value) {
  char digits[20];
  int n = 0;
  do digits[n++] = char('0' + value % 10);
  while (value /= 10);
  while (n) out += digits[--n];
}

void append_percent(std::string& out, double percent) {
  if (!(percent > 0)) percent = 0;  // none, or not a share (NaN)
  if (percent > 1e15) percent = 1e15;
  const unsigned long long tenths = (unsigned long long)(percent * 10 + 0.5);
  append_uint(out, tenths / 10);
  out += '.';
  out += char('0' + tenths % 10);
  out += '%';
}

void append_duration(std::string& out, double ns) {
  // In thousandths of the unit, so that the digits are an integer's: a
  // page of many figures costs no floating-point formatting for them.
  if (ns < 0) out += '-', ns = -ns;
  if (!(ns < 9e18)) ns = 9e18;  // not a time (NaN, past any run): the largest
  unsigned long long thousandths = (unsigned long long)(ns + 0.5);
  const char* unit = " \u00b5s";
  if (thousandths >= 1000000) thousandths = (unsigned long long)(ns / 1e3 + 0.5), unit = " ms";
  if (thousandths >= 1000000) thousandths = (unsigned long long)(ns / 1e6 + 0.5), unit = " s";
  append_uint(out, thousandths / 1000);
  const unsigned fraction = unsigned(thousandths % 1000);
  out += '.';
  out += char('0' + fraction / 100);
  out += char('0' + fraction / 10 % 10);
  out += char('0' + fraction % 10);
  out += unit;
}

std::string duration_text(double ns) {
  std::string text;
  append_duration(text, ns);
  return text;
}

void append_command_line(std::string& out, const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    const bool plain =
        !argument.empty() &&
        argument.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%+=:,./-") ==
            std::string::npos;
    if (plain) {
      line += argument;
      continue;
    }
    line += '\'';
    for (char c : argument) {
      if (c == '\'') line += "'\\''";  // close, a quoted quote, open again
      else line += c;
    }
    line += '\'';
  }
  append_html_text(out, line.c_str());
}

void appendf(std::string& out, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n > 0) out.append(text, std::min<std::size_t>(std::size_t(n), sizeof text - 1));
}

}  // namespace m3dtools
