# One thread's file of callgrind --separate-threads=yes, as one line:
#   <thread> <instructions> <calls> <object> <start routine>
# The start routine is the function that glibc's start_thread called with
# the most instructions beneath it, followed down through the C++ runtime's
# trampoline (std::thread), "main" on thread 1; its object is the library's
# file name, which tells the profiler's threads from the platform's
# whatever they are named. <calls> is the most times start_thread called any
# one function: more than 1 when a thread that ended gave its number to a
# later one, whose instructions then share the file. Ends with status 1 on a file
# without its thread number or summary.
#   awk -f callgrind_thread.awk <file>

# "(id) name" defines a compressed name, "(id)" uses it; the function names
# (fn=, cfn=) share one table, the objects (ob=, cob=) another.
function named(kind, text,   id, name) {
  if (!match(text, /^\([0-9]+\)/)) return text
  id = substr(text, 2, RLENGTH - 2)
  name = substr(text, RLENGTH + 1)
  sub(/^ /, "", name)
  if (name != "") names[kind, id] = name
  return ((kind, id) in names) ? names[kind, id] : "?" id
}

function heaviest(caller,   key, parts, best, most) {
  most = -1
  for (key in cost) {
    split(key, parts, SUBSEP)
    if (parts[1] == caller && cost[key] > most) { most = cost[key]; best = parts[2] }
  }
  return best
}

/^thread: / { thread = $2; next }
/^summary: / { total = $2; next }
/^ob=/ { object_now = named("ob", substr($0, 4)); next }
/^cob=/ { named("ob", substr($0, 5)); next }
/^fn=/ {
  fn = named("fn", substr($0, 4))
  if (!(fn in object)) object[fn] = object_now
  next
}
/^cfn=/ { callee = named("fn", substr($0, 5)); next }
/^calls=/ { calls_now = substr($1, 7); cost_follows = 1; next }
cost_follows {
  cost[fn, callee] += $2
  calls[fn, callee] += calls_now
  cost_follows = 0
}

END {
  if (thread == "" || total == "") {
    print FILENAME ": not a callgrind thread file (no thread: or summary: line)" > "/dev/stderr"
    exit 1
  }
  if (thread == 1) { print thread, total, 1, "-", "main"; exit 0 }
  routine = heaviest("start_thread")
  if (routine == "") { print thread, total, 0, "?", "?"; exit 0 }
  for (key in calls) {
    split(key, parts, SUBSEP)
    if (parts[1] == "start_thread" && calls[key] > started) started = calls[key]
  }
  for (depth = 0; depth < 4 && object[routine] ~ /libstdc\+\+/; ++depth) {
    next_routine = heaviest(routine)
    if (next_routine == "") break
    routine = next_routine
  }
  file = object[routine]
  sub(/.*\//, "", file)
  print thread, total, started, (file == "" ? "?" : file), routine
}
