# What every shell script of the tree sources as its first command:
#   source "$(dirname "${BASH_SOURCE[0]}")/<up to the top>/scripts/script_support.sh" || exit 1
# It sets the strict mode: a failing command, an unset variable or a failing
# stage of a pipeline ends the script, inside functions and $(...) too, and
# the failure names its command and line. And it holds whole, the buffer
# that a reader which stops early reads through. tests/scripts/
# check_shell_scripts.py checks that every script sources it, and uses whole.

set -Eeuo pipefail
shopt -s inherit_errexit

# Run by the ERR trap: names the failed command, its script and line, its
# status (with the signal that ended it: 141 is SIGPIPE) and the functions
# it was called through, on standard error, so that a script that stops says
# where, in CI's log too. A failure inside $(...) is named there and again
# where the substitution is used (inside a $(...) of several lines bash
# counts its lines off by a few: the command's text is what to look for).
script_support_failed() {
  local status=$1 stages=$2 command=${3//$'\n'/ } what signals="" code name i
  for code in $stages; do
    if [ "$code" -gt 128 ] && name=$(kill -l "$((code - 128))" 2>/dev/null); then signals+=", $code: SIG$name"; fi
  done
  if [[ $stages == *" "* ]]; then
    what="the pipeline ending in $command: its stages' statuses $stages"
  else
    what="$command: status $status"
  fi
  printf 'FAILED: %s line %s: %s%s\n' "${BASH_SOURCE[1]}" "${BASH_LINENO[0]}" "$what" "${signals:+ (${signals#, })}" >&2
  for ((i = 1; i < ${#FUNCNAME[@]} - 1; i++)); do
    printf '  in %s(), called from %s line %s\n' "${FUNCNAME[i]}" "${BASH_SOURCE[i + 1]}" "${BASH_LINENO[i]}" >&2
  done
  [ "$BASH_SUBSHELL" -eq 0 ] || echo '  (in a subshell or $(...))' >&2
  return 0
}
trap 'script_support_failed $? "${PIPESTATUS[*]}" "$BASH_COMMAND"' ERR

# whole: standard input to standard output, all of it read before any is
# written. Under pipefail, a reader that stops before the end of its input
# (head, grep -q, awk's exit, sed's q, a single read) ends the command before
# it with SIGPIPE whenever that command has not finished writing, and the
# pipeline fails or not by timing. Through whole (cmd | whole | head -1) the
# command always writes to its end; whole itself ignores the reader's leaving.
# It holds the text in memory (a NUL byte in it is dropped).
whole() (
  text=$(
    cat
    echo .
  )
  trap '' PIPE
  printf '%s' "${text%.}" 2>/dev/null || true
)

# test_deadline <seconds>: a test's deadline, the base seconds times
# KX_TEST_TIME_FACTOR, which ctest hands every test (cmake/test_time.cmake
# states the factors), or for a script run by hand times KX_TEST_TIME_SCALE
# (default 1); rounded up. A deadline detects a hang, never a slow machine.
test_deadline() {
  local factor=${KX_TEST_TIME_FACTOR:-${KX_TEST_TIME_SCALE:-1}}
  [[ $factor =~ ^[0-9]*\.?[0-9]+$ ]] && awk -v f="$factor" 'BEGIN { exit !(f > 0) }' ||
    { echo "the time factor '$factor' is no positive number" >&2; return 1; }
  awk -v s="$1" -v f="$factor" 'BEGIN { t = s * f; printf "%d\n", (t == int(t)) ? t : int(t) + 1 }'
}
