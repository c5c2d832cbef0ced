#!/usr/bin/env bash
# saxpy through the stack with driver-call tracing on: the trace marker holds
# one B|pid|name / E|pid pair for each locked driver call, named by the API
# function, and the program's results are correct.
# usage: check_saxpy_trace.sh <saxpy>
set -euo pipefail
saxpy=$1
marker=$(mktemp)
trap 'rm -f "$marker"' EXIT
output=$(OPENCLWRAPPER_TRACE_MARKER=$marker \
  OPENCLWRAPPER_PROPERTIES=debug.atrace.tags.enableflags=2,debug.dvk.trace_driver_calls=1 "$saxpy" 100000)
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
pid_pattern='[0-9]+'
actual=$(gawk -v open=0 '
  /^B\|[0-9]+\|[A-Za-z]+$/ { if (open) { print "nested section"; exit 1 } open = 1; split($0, f, "|"); name = f[3]; pid = f[2]; next }
  /^E\|[0-9]+$/ { if (!open) { print "end without begin"; exit 1 } split($0, f, "|"); if (f[2] != pid) { print "pid changed"; exit 1 } open = 0; count[name]++; next }
  { print "malformed line: " $0; exit 1 }
  END { if (open) { print "unclosed section"; exit 1 } for (n in count) print n, count[n] }' "$marker" | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "sections in the trace:"; echo "$actual"; echo "expected:"; echo "$expected"; exit 1
fi
echo "$(grep -c '^B|' "$marker") sections, each closed, named by the API function"
