#!/usr/bin/env bash
# Every tabled public entry point is a load of its own slot of
# g_JumpTableActive followed by an indirect tail jump: no frame, no call, no
# other work.
# usage: check_forwarding_code.sh <objdump> <nm> <library> <expected_api.txt>
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/script_support.sh" || exit 1
export LC_ALL=C
objdump=$1 nm=$2 lib=$3 facts=$4

table=$("$nm" "$lib" | awk '$3 == "g_JumpTableActive" { print $1 }')
[ -n "$table" ] || { echo "g_JumpTableActive not found in the symbol table"; exit 1; }
machine=$("$objdump" -f "$lib" | awk '/architecture:/ { sub(/,$/, "", $2); print $2 }')

slots=$(mktemp)
trap 'rm -f "$slots"' EXIT
# "<name> <slot>"; slot 0, clGetPlatformIDs, binds before it forwards.
awk '$1 == "slot" && $2 > 0 { print $3, $2 }' "$facts" > "$slots"

"$objdump" -d --no-show-raw-insn "$lib" | whole | gawk -v table="$table" -v machine="$machine" -v slots="$slots" '
  function hex(s) { return strtonum("0x" s) }
  BEGIN { while ((getline line < slots) > 0) { split(line, f, " "); want[f[1]] = f[2] } }
  /^[0-9a-f]+ <[A-Za-z0-9_]+>:$/ {
    name = substr($2, 2, length($2) - 3); n = 0; delete ins; inside = (name in want); next }
  inside && /^ +[0-9a-f]+:/ {
    line = $0; sub(/^ +[0-9a-f]+:[ \t]+/, "", line)
    if (line ~ /^(nop|bti|endbr64|hint)/ && n == 0) next
    ins[++n] = line
    if (machine ~ /x86-64/ && n == 2) { check_x86(); inside = 0 }
    if (machine ~ /aarch64/ && n == 4) { check_arm(); inside = 0 }
  }
  function target_ok(addr) { return addr == hex(table) + 8 * want[name] }
  function check_x86(  m) {
    if (ins[1] !~ /^mov +0x[0-9a-f]+\(%rip\),%rax/ || ins[2] !~ /^jmp +\*%rax/) return fail("not a load and a jump: " ins[1] " / " ins[2])
    if (!match(ins[1], /# ([0-9a-f]+)/, m) || !target_ok(hex(m[1]))) return fail("loads the wrong slot: " ins[1])
    ok[name] = 1
  }
  function check_arm(  p, l) {
    if (ins[1] !~ /^adrp[ \t]+x16, / || ins[2] !~ /^add[ \t]+x16, x16, #0x/ || ins[3] !~ /^ldar[ \t]+x16, \[x16\]/ || ins[4] !~ /^br[ \t]+x16/)
      return fail("not an acquire load and a jump: " ins[1] " / " ins[2] " / " ins[3] " / " ins[4])
    split(ins[1], p, /[ ,\t]+/); split(ins[2], l, /#/)
    if (!target_ok(hex(p[3]) + strtonum(l[2]))) return fail("loads the wrong slot")
    ok[name] = 1
  }
  function fail(why) { print name ": " why; bad = 1 }
  END {
    for (n in want) if (!(n in ok) && !bad) print n ": not found"
    checked = length(ok); print checked " entry points checked"
    exit (bad || checked != length(want)) ? 1 : 0
  }'
