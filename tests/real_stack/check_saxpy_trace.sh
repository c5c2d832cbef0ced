#!/usr/bin/env bash
# saxpy through the stack with driver-call tracing on: the trace marker file
# is in the systrace text format (a "# tracer: nop" header, then one timed
# line per edge, times never going back on a thread) and holds one
# B|pid|name / E|pid pair for each locked driver call, named by the API
# function; the program's results are correct.
# usage: check_saxpy_trace.sh <saxpy> [runner...]
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/script_support.sh" || exit 1
saxpy=$1
shift
runner=("$@")
marker=$(mktemp)
trap 'rm -f "$marker"' EXIT
output=$(OPENCLWRAPPER_TRACE_MARKER=$marker \
  OPENCLWRAPPER_PROPERTIES=debug.atrace.tags.enableflags=2,debug.dvk.trace_driver_calls=1 "${runner[@]}" "$saxpy" 100000)
grep -q 'result:   all correct' <<<"$output" || { echo "$output"; exit 1; }

# The locked calls saxpy makes, each once unless counted here; the four
# clSetKernelArg calls take no lock and leave no section.
expected="clBuildProgram 1
clCreateBuffer 3
clCreateCommandQueueWithProperties 1
clCreateContext 1
clCreateKernel 1
clCreateProgramWithSource 1
clEnqueueNDRangeKernel 1
clEnqueueReadBuffer 1
clGetDeviceIDs 1
clGetDeviceInfo 2
clGetPlatformIDs 1
clGetPlatformInfo 4
clReleaseCommandQueue 1
clReleaseContext 1
clReleaseKernel 1
clReleaseMemObject 3
clReleaseProgram 1"
header=""
IFS= read -r header <"$marker" || true
[ "$header" = '# tracer: nop' ] || { echo "no systrace header"; head -3 "$marker"; exit 1; }
actual=$(gawk -v open=0 '
  /^#/ { next }
  match($0, /^(.+)-([0-9]+) \(([0-9]+)\) \[([0-9]+)\] \.\.\.\.\. ([0-9]+\.[0-9]{6}): tracing_mark_write: (.*)$/, m) {
    thread = m[2]; time = m[5] + 0; payload = m[6]
    if (thread in last && time < last[thread]) { print "time went back on thread " thread; exit 1 }
    last[thread] = time
  }
  !RSTART { print "malformed line: " $0; exit 1 }
  payload ~ /^B\|[0-9]+\|[A-Za-z]+$/ { if (open) { print "nested section"; exit 1 } open = 1; split(payload, f, "|"); name = f[3]; pid = f[2]; next }
  payload ~ /^E\|[0-9]+$/ { if (!open) { print "end without begin"; exit 1 } split(payload, f, "|"); if (f[2] != pid) { print "pid changed"; exit 1 } open = 0; count[name]++; next }
  { print "malformed payload: " payload; exit 1 }
  END { if (open) { print "unclosed section"; exit 1 } for (n in count) print n, count[n] }' "$marker" | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "sections in the trace:"; echo "$actual"; echo "expected:"; echo "$expected"; exit 1
fi
echo "$(grep -c 'tracing_mark_write: B|' "$marker") sections, each closed, named by the API function, times in order"
