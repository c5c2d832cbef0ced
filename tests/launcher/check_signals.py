#!/usr/bin/env python3
"""Signals through the launcher, one scenario per run (see SCENARIOS).

Every signal another process sends to kxprof reaches the program once; one
the terminal sends to the foreground group reaches it once, not again
through kxprof; a program that stops stops kxprof the same way, as a shell
sees a stopped job; kxprof outlives a program ended by a signal it passed
on, and says its pid at the start. Each wait has a deadline that fails the
scenario: a hang is a failure, never a time asserted.

usage: check_signals.py <scenario> <kxprof> <launched_program>
"""
import ctypes
import os
import pty
import re
import signal
import sys
import tempfile
import time

DEADLINE = 30  # seconds for any one wait

scenario = sys.argv[1]
kxprof, program = (os.path.abspath(p) for p in sys.argv[2:4])
work = tempfile.mkdtemp()
os.chdir(work)
os.environ["ASAN_OPTIONS"] = "detect_leaks=0"


started = []  # kxprof and the program, ended if the scenario fails


def fail(message):
    for pid in started:  # what each was doing, for the failure's report
        try:
            stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
            status = open(f"/proc/{pid}/status").read()
            pending = re.findall(r"^(SigPnd|ShdPnd|SigBlk):\s*(\S+)", status, re.M)
            print(f"pid {pid}: state {stat} {pending}")
        except OSError:
            pass
    for pid in started:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for name in ("err", "record"):
        if os.path.exists(name):
            print(f"--- {name}")
            print(open(name, errors="replace").read())
    print(f"FAIL: {scenario}: {message}")
    sys.exit(1)


def wait_until(what, test):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        value = test()
        if value:
            return value
        time.sleep(0.01)
    fail(f"no {what} within {DEADLINE} s")


def text(name):
    try:
        return open(name, errors="replace").read()
    except FileNotFoundError:
        return ""


def records():
    """The signals the program recorded, after its ready line."""
    lines = text("record").splitlines()
    return [line for line in lines if line and not line.startswith("ready")]


def wait_for_records(count):
    return wait_until(f"{count} recorded signals", lambda: len(records()) >= count and records())


def start(arguments, **popen):
    """Starts kxprof with arguments, its output in stdout and err; its pid."""
    pid = os.fork()
    if pid == 0:
        try:
            if popen.get("new_group"):
                os.setpgid(0, 0)
            for fd, name in ((1, "stdout"), (2, "err")):
                os.dup2(os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), fd)
            os.execv(kxprof, [kxprof] + arguments)
        finally:
            os._exit(127)
    started.append(pid)
    if popen.get("new_group"):
        try:
            os.setpgid(pid, pid)
        except PermissionError:
            pass  # the child's own setpgid came first, then its exec
    return pid


def wait_for(pid, options=0):
    """waitpid under the deadline: (pid, status), or a failure."""
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        got, status = os.waitpid(pid, options | os.WNOHANG)
        if got == pid:
            return status
        time.sleep(0.01)
    fail(f"kxprof did not change state within {DEADLINE} s: {text('err')}")


def program_pid():
    """The pid kxprof says, which must be the program's own."""
    said = wait_until("pid line", lambda: re.search(r"runs as pid (\d+)", text("err")))
    ready = wait_until("ready line", lambda: re.search(r"^ready (\d+)$", text("record"), re.M))
    started.append(int(ready.group(1)))
    if said.group(1) != ready.group(1):
        fail(f"kxprof said pid {said.group(1)}, the program is {ready.group(1)}")
    return int(ready.group(1))


libc = ctypes.CDLL(None, use_errno=True)
libc.sigqueue.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]


def sigqueue(pid, number, value):
    if libc.sigqueue(pid, number, value) != 0:
        fail(f"sigqueue: {os.strerror(ctypes.get_errno())}")


def ended_well(status, summary=True):
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        fail(f"kxprof ended with wait status {status:#x}")
    if summary and "kxprof: 1 profiled process, reports in:" not in text("err"):
        fail("no summary")


RTMIN = signal.SIGRTMIN


def passed_on():
    # Each signal sent to kxprof reaches the program, once and in turn; a
    # sigqueue value comes with it.
    kx = start(["-o", "reports", program, "1", "0", "--record-signals", "record"])
    program_pid()
    sent = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM,
            signal.SIGWINCH, signal.SIGCONT, signal.SIGPIPE, signal.SIGABRT, signal.SIGURG, RTMIN + 1]
    expected = []
    for number in sent:
        os.kill(kx, number)
        name = f"RTMIN+{number - RTMIN}" if number >= RTMIN else signal.Signals(number).name[3:]
        expected.append(f"{name} user 0")
        if wait_for_records(len(expected)) != expected:
            fail(f"after {name}: the program recorded {records()}, not {expected}")
    sigqueue(kx, signal.SIGUSR1, 42)
    expected.append("USR1 queue 42")
    if wait_for_records(len(expected)) != expected:
        fail(f"after sigqueue: {records()}")
    os.kill(kx, signal.SIGTERM)
    ended_well(wait_for(kx))
    if records()[-1] != "TERM user 0" or len(records()) != len(expected) + 1:
        fail(f"records {records()}")


def terminal():
    # Ctrl-C and Ctrl-\ on the terminal reach the whole foreground group:
    # the program gets each once, from the kernel, and kxprof passes neither
    # on (the USR1 sent after each shows that nothing came between).
    pid, master = pty.fork()
    if pid == 0:
        for fd, name in ((1, "stdout"), (2, "err")):
            os.dup2(os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), fd)
        os.execv(kxprof, [kxprof, "-o", "reports", program, "1", "0", "--record-signals", "record"])
    started.append(pid)
    program_pid()
    expected = []
    for key, name in ((b"\x03", "INT"), (b"\x1c", "QUIT")):
        os.write(master, key)
        expected.append(f"{name} kernel 0")
        wait_for_records(len(expected))
        os.kill(pid, signal.SIGUSR1)
        expected.append("USR1 user 0")
        if wait_for_records(len(expected)) != expected:
            fail(f"after the terminal's {name}: the program recorded {records()}, not {expected}")
    os.kill(pid, signal.SIGTERM)
    ended_well(wait_for(pid))
    os.close(master)


def stops():
    # Run as a job-control shell runs a job: a session of its own, the job
    # in a process group of its own. The program's stop stops kxprof by the
    # same signal; a fg (SIGCONT to the group) or a kill -CONT to kxprof
    # alone continues both.
    if os.fork() != 0:
        _, status = os.wait()
        if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
            sys.exit(1)  # the shell said why
        return
    os.setsid()
    signal.alarm(4 * DEADLINE)
    kx = start(["-o", "reports", program, "1", "0", "--record-signals", "record"], new_group=True)
    prog = program_pid()

    def state(pid):
        return open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]

    def check_running():
        # The program records the USR1 sent to kxprof (besides any CONT
        # that continued it).
        before = records().count("USR1 user 0")
        os.kill(kx, signal.SIGUSR1)
        wait_until("the program going on", lambda: records().count("USR1 user 0") > before)

    os.kill(kx, signal.SIGTSTP)  # as a kill -TSTP <kxprof>; Ctrl-Z would reach both
    status = wait_for(kx, os.WUNTRACED)
    if not os.WIFSTOPPED(status) or os.WSTOPSIG(status) != signal.SIGTSTP:
        fail(f"after SIGTSTP kxprof's wait status is {status:#x}, not stopped by SIGTSTP")
    if state(prog) != "T":
        fail(f"the program is in state {state(prog)}, not stopped")
    os.killpg(kx, signal.SIGCONT)  # the shell's fg
    status = wait_for(kx, os.WCONTINUED)
    if not os.WIFCONTINUED(status):
        fail(f"after fg kxprof's wait status is {status:#x}")
    check_running()

    os.kill(prog, signal.SIGSTOP)  # the program stopped by another hand
    status = wait_for(kx, os.WUNTRACED)
    if not os.WIFSTOPPED(status) or os.WSTOPSIG(status) != signal.SIGSTOP:
        fail(f"after the program's SIGSTOP kxprof's wait status is {status:#x}, not stopped by SIGSTOP")
    os.kill(kx, signal.SIGCONT)  # kxprof alone: it continues the program
    wait_for(kx, os.WCONTINUED)
    wait_until("the program going on", lambda: state(prog) != "T")
    check_running()
    os.kill(kx, signal.SIGTERM)
    ended_well(wait_for(kx))
    sys.stdout.flush()
    os._exit(0)  # the shell; its parent says PASS


def window():
    # --window: kxprof says both pids and the signal; the signal sent to
    # kxprof reaches the program's profiler, which opens the window, and
    # the kernels after it are counted.
    gate = os.path.join(work, "go")
    kx = start(["--window", "-o", "reports", program, "2", "1", "--wait-file", gate])
    wait_until("the program at its gate", lambda: os.path.exists(gate + ".ready"))
    said = wait_until("the window line", lambda: re.search(r"kill -USR2 (\d+) \(or kill -USR2 (\d+)", text("err")))
    if int(said.group(2)) != kx:
        fail(f"kxprof's own pid said as {said.group(2)}, not {kx}")
    os.kill(kx, signal.SIGUSR2)
    wait_until("the window opening", lambda: "profiling window opened" in text("err"))
    open(gate, "w").close()
    ended_well(wait_for(kx))
    device = [text(os.path.join("reports", d, "device_timing.txt")) for d in os.listdir("reports")]
    if not any(re.search(r"^fill +2 ", d, re.M) for d in device):
        fail(f"the kernels in the window were not counted: {device}")


def outlived():
    # A signal the program does not handle ends it: kxprof prints its
    # summary after it and ends by the same signal.
    gate = os.path.join(work, "go")
    kx = start(["-o", "reports", program, "1", "0", "--wait-file", gate])
    wait_until("the program at its gate", lambda: os.path.exists(gate + ".ready"))
    os.kill(kx, signal.SIGUSR1)
    status = wait_for(kx)
    if not os.WIFSIGNALED(status) or os.WTERMSIG(status) != signal.SIGUSR1:
        fail(f"kxprof's wait status is {status:#x}, not ended by SIGUSR1")
    err = text("err")
    if "ended by signal 10 (SIGUSR1" not in err or "which the profiler does not handle" not in err:
        fail("kxprof said nothing of the program's end")


SCENARIOS = {"passed_on": passed_on, "terminal": terminal, "stops": stops, "window": window, "outlived": outlived}
signal.alarm(4 * DEADLINE)  # the whole scenario, past every wait's own deadline
SCENARIOS[scenario]()
print(f"PASS: {scenario}")
