#!/usr/bin/env bash
# Signals through the launcher, as without it. It hands the program the
# signal dispositions it was given: a program started under nohup, or in the
# background of a script, ignores SIGHUP, SIGINT, SIGQUIT and SIGTERM as it
# would without the launcher, and one started with them at their defaults
# gets the defaults (the program here reads its own ignored set from /proc).
# And it ends as the program ended, by the program's signal.
# usage: check_inherited_signals.sh <kxprof> <launched_program>
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/script_support.sh" || exit 1
kxprof=$1 program=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export ASAN_OPTIONS=detect_leaks=0

fail() { echo "FAIL: $*"; exit 1; }
ignored() { awk '$1 == "SigIgn:" { print $2 }' /proc/self/status; }
export -f ignored

for set in "HUP INT QUIT TERM" "HUP" ""; do
  # shellcheck disable=SC2086
  direct=$([ -z "$set" ] || trap '' $set; bash -c ignored)
  # shellcheck disable=SC2086
  launched=$([ -z "$set" ] || trap '' $set; "$kxprof" -o "$work/out" -- bash -c ignored 2>"$work/err")
  [ "$direct" = "$launched" ] || fail "ignored '$set': the program's set $launched, without the launcher $direct"
done

# A profiled program under nohup survives its hang-up as it does without
# the launcher, and its reports are written.
status=0
# shellcheck disable=SC2016  # expanded by the inner shell
(trap '' HUP; "$kxprof" -o "$work/hup" -- bash -c '"$0" 1 0 && kill -HUP $$ && echo survived' "$program" \
  >"$work/out.txt" 2>"$work/err") || status=$?
if [ "$status" -ne 0 ] || ! grep -q survived "$work/out.txt"; then
  fail "under an ignored SIGHUP: status $status, $(cat "$work/out.txt")"
fi
compgen -G "$work/hup/launched_program-*/host_timing.txt" >/dev/null || fail "no reports: $(ls -R "$work/hup")"

# The launcher ends as the program ended: by the same signal where one ended
# it, so that a parent (a shell running it in a loop on Ctrl-C, here Python)
# sees a death by that signal, not an exit status; an exit stays an exit.
for expected in "-2:--signal 2" "-15:--signal 15" "-6:--signal 6" "130:--exit 130" "0:--exit 0"; do
  # shellcheck disable=SC2086
  ended=$(python3 -c 'import subprocess, sys; print(subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL).returncode)' \
    "$kxprof" -o "$work/ends" -- "$program" 0 0 ${expected#*:} 2>"$work/err")
  [ "$ended" = "${expected%%:*}" ] || fail "'${expected#*:}': the launcher ended as $ended"
done
[ -z "$(find "$work" -maxdepth 1 -name 'core*')" ] || fail "the launcher left a core file"
