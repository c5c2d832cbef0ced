// The comparison of two runs as text.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "summary_comparison.h"

namespace kxprof {

// The rows each table shows unless every row is asked for.
inline constexpr std::size_t kComparedRowsShown = 10;

// Prints `c`: the runs compared, the totals, then each table's rows of
// largest change, at most `rows` of each (0: all), saying how many more
// there are.
void print_comparison(std::FILE* out, const Comparison& c, std::size_t rows);

// The text of a figure as the text and the page show it: a count or "-", a time or
// "-", a signed change, a change in percent of before or "-".
std::string count_text(const std::optional<SideFigures>& side);
std::string total_text(const std::optional<SideFigures>& side);
std::string mean_text(const std::optional<SideFigures>& side);
std::string change_text(const ComparedRow& row);
std::string percent_text(const ComparedRow& row);

// "pid 1234: ./app -x" and, when it did not end by releasing the
// profiler, why ("ended by signal SIGTERM"): its figures stop there. As a
// terminal shows it (shown_text.h), like the names of the rows.
std::string process_line(const ProcessSummary& p);

// "left out by limits: trace events past its size limit 12, ..." for the
// counters of `p` that are not zero; "" when none is.
std::string dropped_line(const ProcessSummary& p);

}  // namespace kxprof
