# What every shell script of the tree sources as its first command:
#   source "$(dirname "${BASH_SOURCE[0]}")/<up to the top>/scripts/script_support.sh" || exit 1
# It sets the strict mode: a failing command, an unset variable or a failing
# stage of a pipeline ends the script, inside functions and $(...) too. And
# it holds whole, the buffer that a reader which stops early reads through,
# which tests/scripts/check_shell_scripts.py requires.

set -Eeuo pipefail
shopt -s inherit_errexit

# whole: standard input to standard output, all of it read before any is
# written. Under pipefail, a reader that stops before the end of its input
# (head, grep -q, awk's exit, sed's q, a single read) ends the command before
# it with SIGPIPE whenever that command has not finished writing, and the
# pipeline fails or not by timing. Through whole (cmd | whole | head -1) the
# command always writes to its end; whole itself ignores the reader's leaving.
whole() (
  text=$(
    cat
    echo .
  )
  trap '' PIPE
  printf '%s' "${text%.}" 2>/dev/null || true
)
