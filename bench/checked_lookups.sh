# shellcheck shell=bash
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/script_support.sh" || exit 1
# Lookups for the bench scripts that end the script, with a line saying what
# was missing and where, rather than let a missing file, line or function
# become a 0 or an empty figure in a table. Sourced by a script that runs
# under `set -euo pipefail` and `shopt -s inherit_errexit`, so that a lookup
# failing inside $(...) fails the assignment and ends the script too. Never
# `local x=$(...)`: `local` would hide the failure; declare, then assign.

die() {
  echo "${0##*/}: $*" >&2
  exit 1
}

need_file() {  # path what -> nothing, or the script ends
  [ -f "$1" ] || die "no $2: $1 is missing"
}

need_number() {  # value what -> the value, an integer, or the script ends
  [[ $1 =~ ^-?[0-9]+$ ]] || die "no figure for $2 (got \"$1\")"
  echo "$1"
}

callgrind_total() {  # callgrind output file -> the instructions it counted
  need_file "$1" "callgrind output"
  local total
  total=$(sed -n 's/^summary: //p' "$1")
  need_number "$total" "the summary line of $1"
}

# The inclusive instructions of the first function whose line in
# callgrind_annotate's listing holds `name` (say 'm3dtools::html_report('),
# or, given several names, the first of them that it holds: a figure that
# two builds of the profiler make in differently named functions (one
# writing its timeline at exit, one streaming it), each name checked.
# The listing is read whole before it is searched: awk leaving at its first
# match would end callgrind_annotate by SIGPIPE, which pipefail reports.
callgrind_inclusive() {  # callgrind output file, name... -> instructions
  need_file "$1" "callgrind output"
  local file=$1 listing value name
  shift
  listing=$(callgrind_annotate --inclusive=yes --threshold=100 "$file") || die "callgrind_annotate failed on $file"
  for name in "$@"; do
    value=$(awk -v f="$name" 'index($0, f) { gsub(",", "", $1); print $1; exit }' <<<"$listing")
    if [ -n "$value" ]; then
      need_number "$value" "the inclusive count of '$name' in $file"
      return
    fi
  done
  die "no function matching any of: $* in $file (was it renamed or removed?)"
}

# The figure in column `column` of the row named `row` of the table that
# follows the line starting with `title` (its next line is the header),
# found by the column's place in the header, so that a column added
# elsewhere does not shift it: the cell that ends where the header's name
# ends (right-aligned) or starts where it starts (left-aligned). The table
# ends at the next line starting with the title's first two words.
# With `optional`, a column the header lacks answers "" (every other miss
# still ends the script).
report_cell() {  # file title row column [optional] -> the figure
  need_file "$1" "report"
  local value status=0
  value=$(awk -v title="$2" -v row="$3" -v column="$4" '
    BEGIN { split(title, w, " "); section = w[1] " " w[2] " " }
    state == 0 && index($0, title) == 1 { state = 1; next }
    state == 1 {
      header = " " tolower($0) " "
      at = index(header, " " tolower(column) " ")
      if (!at) { missing = "column"; exit }
      first = at; last = at + length(column) - 1  # 1-based in the line itself
      state = 2; next
    }
    state == 2 && index($0, section) == 1 { exit }
    state == 2 && $1 == row {
      line = $0
      for (from = 1; match(substr(line, from), /[^ ]+/); from += RSTART + RLENGTH - 1) {
        start = from + RSTART - 1; end = start + RLENGTH - 1
        if (end == last || start == first) { print substr(line, start, RLENGTH); found = 1; exit }
      }
      missing = "cell"; exit
    }
    END {
      if (found) exit 0
      if (state == 0) { print "title"; exit 3 }
      if (missing == "column") { print "column"; exit 4 }
      if (missing == "cell") { print "cell"; exit 5 }
      print "row"; exit 6
    }' "$1") || status=$?
  case $status in
    0) need_number "$value" "$4 of $3 in $1" ;;
    4) [ "${5:-}" = optional ] || die "no column '$4' after '$2' in $1" ;;
    3) die "no table '$2' in $1" ;;
    5) die "no cell under '$4' in the row '$3' of '$2' in $1" ;;
    *) die "no row '$3' in the table '$2' of $1" ;;
  esac
}
