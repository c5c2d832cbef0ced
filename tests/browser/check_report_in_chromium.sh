#!/usr/bin/env bash
# Runs check_report_in_chromium.mjs where the machine has what it needs
# (node, Chromium on PATH and the DevTools client that scripts/install-deps.sh
# installs beside this script); elsewhere the case is skipped (exit 77) and
# says what is missing.
# usage: check_report_in_chromium.sh <program> <screenshot.png> [program argument]
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/script_support.sh" || exit 1
here=$(cd "$(dirname "$0")" && pwd)
node=$(command -v node || true)
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$node" ]; then echo "skipped: no node on PATH"; exit 77; fi
if [ -z "$browser" ]; then echo "skipped: no chromium on PATH"; exit 77; fi
if [ ! -f "$here/node_modules/playwright-core/package.json" ]; then
  echo "skipped: no playwright-core in $here/node_modules (scripts/install-deps.sh runs npm ci there)"
  exit 77
fi
deadline=$(test_deadline 60)
status=0
timeout --kill-after=5 "$deadline" "$node" "$here/check_report_in_chromium.mjs" "$browser" "$@" || status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "hang: the browser check was still running at its deadline, $deadline s, and was ended"
fi
exit "$status"
