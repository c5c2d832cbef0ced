#!/usr/bin/env bash
# The launcher hands the program the signal dispositions it was given: a
# program started under nohup, or in the background of a script, ignores
# SIGHUP, SIGINT, SIGQUIT and SIGTERM as it would without the launcher, and
# one started with them at their defaults gets the defaults. The program
# here reads its own ignored set from /proc.
# usage: check_inherited_signals.sh <kxprof> <launched_program>
set -euo pipefail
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
