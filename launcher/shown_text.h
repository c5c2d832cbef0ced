// Text from the run shown to people: command lines, kernel and folder names
// come from the programs run and may hold any bytes, so that each is shown
// as text and never acts on the terminal or the page that shows it.
#pragma once

#include <string>
#include <vector>

namespace kxprof {

// `text` for a terminal: valid UTF-8 as it is, but for control characters
// (C0, DEL, C1) and bytes of no valid character, each shown as \xNN.
std::string terminal_text(const std::string& text);

// A command line as a shell would take it back: each argument as it is
// where it needs no quoting, else quoted ('...', or $'...' with \xNN
// escapes where it holds characters that terminal_text would escape); cut
// to about `max` bytes, with " ..." where cut.
std::string shell_words(const std::vector<std::string>& words, std::size_t max);

// `text` as HTML element content or an attribute value: & < > " ' as
// character references, invalid UTF-8 bytes as U+FFFD, control characters
// as their visible symbols (U+2400 + code, U+2421 for DEL, U+FFFD for C1).
std::string html_text(const std::string& text);

// `name` as one segment of a relative URL: every byte but letters, digits
// and - . _ ~ as %XX.
std::string url_segment(const std::string& name);

// A time given in microseconds in the unit that fits it: "812.345 µs",
// "57.417 ms" or "12.345 s" (the unit's thousandths, as the page shows
// them).
std::string duration_text(double us);

}  // namespace kxprof
