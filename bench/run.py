#!/usr/bin/env python3
"""Benchmarks of the built service. They print figures and judge nothing.

Run from the repository root, inside a network namespace of your own so that the fixed port
is never shared with a test run going on at the same time:

    unshare -n sh -c 'ip link set lo up && python3 bench/run.py'

Each section starts a fresh service from a temporary directory, with the stand-in controller
library installed as xinput1_4.dll (found through LD_LIBRARY_PATH) and standard output going
to a file there. Sections:

  latency     command sent to first motor write, against a bare loopback receiver, optionally
              beside another build
  steps       the step intervals of one linear fall
  idle        CPU time and threads while a hold is pending
  memory      resident size across many replaced long holds
  throughput  commands handled per second, paced one message per read
  inflight    commands handled per second with many in flight, optionally beside another build

Messages of the first five sections are paced: the next one goes out only once the previous one
has visibly been taken (its motor write or its task line), so that every read of the service is
one message. The in-flight section pads each message to a whole read instead.
Every wait is bounded in time; every loop in count.
"""

import argparse
import contextlib
import os
import platform
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # leave no cache beside the harness
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))
os.environ.setdefault("KESTRAVEL_TARGET", "posix")
import harness  # noqa: E402  (only its constants and the task line text)

HOST = harness.HOST
PORT = harness.PORT
_sample_task = harness.task_line(7, 7, 7, 7, 0)


def use_encoding(encoding):
    """The console lines' bytes: UTF-8 natively, code page 936 for the Windows build under Wine."""
    global STARTED, CONNECTED, DISCONNECTED, CANCELLED, TASK_PREFIX
    STARTED = harness.STARTED.encode(encoding)
    CONNECTED = harness.CONNECTED.encode(encoding)
    DISCONNECTED = harness.DISCONNECTED.encode(encoding)
    CANCELLED = harness.CANCELLED.encode(encoding)
    TASK_PREFIX = _sample_task[:_sample_task.index("7")].encode(encoding)


use_encoding("utf-8")

DEFAULT_BINARY = os.path.join(ROOT, "build", "native", "service", "kestravel")
DEFAULT_FAKE = os.path.join(ROOT, "build", "native", "tests", "fake_xinput", "fake-xinput-full.dll")

START_TIMEOUT = 15.0
WAIT_TIMEOUT = 5.0
HOLD_FOREVER = 2147483647


class BenchError(RuntimeError):
    pass


# -- small helpers ---------------------------------------------------------------------------

def percentile(values, fraction):
    """Nearest-rank percentile of a non-empty list."""
    ordered = sorted(values)
    rank = max(1, min(len(ordered), int(-(-fraction * len(ordered) // 1))))
    return ordered[rank - 1]


def median(values):
    ordered = sorted(values)
    n = len(ordered)
    return ordered[n // 2] if n % 2 else (ordered[n // 2 - 1] + ordered[n // 2]) / 2


def summary_us(values_ns):
    us = [v / 1000 for v in values_ns]
    return {"n": len(us), "min": min(us), "median": median(us), "p99": percentile(us, 0.99), "max": max(us)}


def fmt_summary(s):
    return (f"median {s['median']:.1f} µs, p99 {s['p99']:.1f} µs, "
            f"min {s['min']:.1f}, max {s['max']:.1f} (n={s['n']})")


class Tail:
    """Follows a file or a non-blocking pipe: complete lines, without their separator."""

    def __init__(self, fd, separator):
        self.fd = fd
        self.separator = separator
        self.lines = []
        self._pending = b""

    CHUNK = 1 << 20

    def poll(self):
        """Takes everything there is to read now; True if anything came."""
        chunks = []
        for _ in range(1 << 16):  # up to 64 GiB: far more than any run writes
            try:
                chunk = os.read(self.fd, self.CHUNK)
            except BlockingIOError:
                break
            if not chunk:
                break
            chunks.append(chunk)
            if len(chunk) < self.CHUNK:
                break
        if not chunks:
            return False
        self._pending += b"".join(chunks)
        *complete, self._pending = self._pending.split(self.separator)
        self.lines.extend(complete)
        return True


def wait_until(tail, predicate, timeout, what, proc=None, spin=True):
    """Polls `tail` until predicate() holds. Spinning (with a yield) keeps the pacing delay
    small; the machine has cores to spare for it."""
    deadline = time.monotonic() + timeout
    while True:
        tail.poll()
        if predicate():
            return
        if proc is not None and proc.poll() is not None:
            raise BenchError(f"{what}: the process exited with {proc.returncode}")
        if time.monotonic() > deadline:
            raise BenchError(f"{what}: not within {timeout:g} s")
        if spin:
            os.sched_yield()
        else:
            time.sleep(0.0005)


def connect(port=PORT):
    sock = socket.create_connection((HOST, port), timeout=WAIT_TIMEOUT)
    sock.settimeout(WAIT_TIMEOUT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


class LineCounter:
    """Counts the lines of a Tail that match, looking at each line once."""

    def __init__(self, tail, matches):
        self.tail = tail
        self.matches = matches
        self.count = 0
        self._seen = 0

    def _update(self):
        lines = self.tail.lines
        for index in range(self._seen, len(lines)):
            if self.matches(lines[index]):
                self.count += 1
        self._seen = len(lines)

    def wait(self, target, what, proc):
        def reached():
            self._update()
            return self.count >= target
        wait_until(self.tail, reached, WAIT_TIMEOUT, what, proc)


# -- /proc -----------------------------------------------------------------------------------

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def proc_cpu_split(pid):
    """(utime, stime) of the whole process, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]), int(fields[12])  # fields 14 and 15 of stat(5)


def proc_cpu_ticks(pid):
    return sum(proc_cpu_split(pid))


def proc_status(pid):
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    return status


def proc_threads(pid):
    return int(proc_status(pid)["Threads"])


def proc_rss_kib(pid):
    return int(proc_status(pid)["VmRSS"].split()[0])


def proc_tasks(pid):
    """Per thread: (tid, name, run time ns from schedstat, voluntary + involuntary switches)."""
    tasks = []
    for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(f"{base}/comm") as f:
                name = f.read().strip()
            with open(f"{base}/schedstat") as f:
                run_ns = int(f.read().split()[0])
            status = proc_status(f"{pid}/task/{tid}")
        except (FileNotFoundError, ProcessLookupError):
            continue
        switches = int(status["voluntary_ctxt_switches"]) + int(status["nonvoluntary_ctxt_switches"])
        tasks.append((int(tid), name, run_ns, switches))
    return tasks


def _share(user, system):
    total = user + system
    return f"{100 * system / total:.0f}% kernel" if total else "too little to split"


def _task_totals(pid):
    tasks = proc_tasks(pid)
    return sum(t[2] for t in tasks), sum(t[3] for t in tasks)


# -- the service -----------------------------------------------------------------------------

class Service:
    """The service under test, in a temporary directory of its own."""

    def __init__(self, binary, fake_xinput, record=True):
        self.binary = binary
        self.fake_xinput = fake_xinput
        self.record = record  # whether the stand-in records the motor writes
        self.proc = None
        self.tmpdir = None

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _start(self):
        probe = socket.socket()
        try:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            probe.bind((HOST, PORT))
        except OSError as error:
            raise BenchError(f"{HOST}:{PORT} is in use: {error}") from None
        finally:
            probe.close()
        self.tmpdir = tempfile.mkdtemp(prefix="kestravel-bench-")
        shutil.copy2(self.fake_xinput, os.path.join(self.tmpdir, "xinput1_4.dll"))
        self.log_path = os.path.join(self.tmpdir, "xinput.log")
        self.stdout_path = os.path.join(self.tmpdir, "stdout.txt")
        env = dict(os.environ)
        env.pop("FAKE_XINPUT_DISCONNECTED", None)
        if is_windows_build(self.binary):
            # Under Wine, from the temporary directory, where the stand-in is found first.
            exe = os.path.join(self.tmpdir, os.path.basename(self.binary))
            shutil.copy2(self.binary, exe)
            command = [WINE_LAUNCH, exe]
            env["LC_ALL"] = "zh_CN.UTF-8"
            env["WINEDEBUG"] = "-all"
            env["WINEDLLOVERRIDES"] = "xinput1_4,xinput1_3,xinput9_1_0=n"
            env["FAKE_XINPUT_LOG"] = harness.wine_path(self.log_path) if self.record else ""
        else:
            env["FAKE_XINPUT_LOG"] = self.log_path if self.record else ""
            env["LD_LIBRARY_PATH"] = os.pathsep.join(p for p in (self.tmpdir, os.environ.get("LD_LIBRARY_PATH")) if p)
            command = [self.binary]
        setpriv = shutil.which("setpriv")
        if setpriv:  # the service goes with us should we be killed; setpriv execs, same pid
            command = [setpriv, "--pdeathsig", "KILL", "--"] + command
        # The log exists from the start, so that it can be followed from its first byte.
        open(self.log_path, "ab").close()
        with open(self.stdout_path, "wb") as out, open(os.path.join(self.tmpdir, "stderr.txt"), "wb") as err:
            self.proc = subprocess.Popen(command, cwd=self.tmpdir, env=env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err)
        self.pid = self.proc.pid
        self.out = Tail(os.open(self.stdout_path, os.O_RDONLY), b"\r\n")
        self.log = Tail(os.open(self.log_path, os.O_RDONLY), b"\n")
        wait_until(self.out, lambda: STARTED in self.out.lines, START_TIMEOUT, "start-up line", self.proc,
                   spin=False)

    def close(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
            try:
                self.proc.wait(WAIT_TIMEOUT)
            except subprocess.TimeoutExpired:
                pass
            for tail in (getattr(self, "out", None), getattr(self, "log", None)):
                if tail is not None:
                    os.close(tail.fd)
            self.proc = None
        if self.tmpdir is not None:
            shutil.rmtree(self.tmpdir, ignore_errors=True)
            self.tmpdir = None

    # motor writes: ("set", time_us, user, left, right, result)
    def writes(self):
        self.log.poll()
        return [tuple(map(int, line.split()[1:])) for line in self.log.lines if line.startswith(b"set ")]

    def task_count(self):
        self.out.poll()
        return sum(1 for line in self.out.lines if line.startswith(TASK_PREFIX))

    def connect(self):
        before = self.out.lines.count(CONNECTED)
        sock = connect()
        wait_until(self.out, lambda: self.out.lines.count(CONNECTED) > before, WAIT_TIMEOUT, "connect line",
                   self.proc)
        return sock


def is_windows_build(binary):
    return binary.endswith(".exe")


def build_dir(binary):
    """The build directory that a binary lies in (the one with CMakeCache.txt), or None."""
    directory = os.path.dirname(os.path.abspath(binary))
    for _ in range(4):
        if os.path.exists(os.path.join(directory, "CMakeCache.txt")):
            return directory
        directory = os.path.dirname(directory)
    return None


# The Windows build's own Wine launcher: Wine in the prefix of that build's tests, never the user's.
WINE_LAUNCH = None


def start_wine(binary):
    """Makes the launcher of the binary's build ready, with its Wine server running in this
    network namespace; returns whether this run started that server."""
    global WINE_LAUNCH
    directory = build_dir(binary)
    launch = os.path.join(directory, "tests", "wine-launch") if directory else None
    if not launch or not os.access(launch, os.X_OK):
        raise BenchError(f"no tests/wine-launch in the build of {binary}: configure it with its tests, "
                         f"as cmake --preset windows does")
    result = subprocess.run([launch, "--start"], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode != 0:
        raise BenchError(result.stderr.strip())
    WINE_LAUNCH = launch
    return " started for " in result.stdout


# The bare receiver (bare_receiver.c beside this file): a blocking recv and a clock reading, in
# C, so that it costs no more than the kernel does. Built once per run.
RECEIVER_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bare_receiver.c")
_receiver_binary = None


def receiver_binary():
    global _receiver_binary
    if _receiver_binary is None:
        directory = tempfile.mkdtemp(prefix="kestravel-bench-")
        binary = os.path.join(directory, "bare_receiver")
        compiler = shutil.which("cc") or shutil.which("gcc")
        if not compiler:
            raise BenchError("no C compiler (cc) for the bare receiver")
        subprocess.run([compiler, "-O2", "-o", binary, RECEIVER_SOURCE], check=True)
        _receiver_binary = binary
    return _receiver_binary


class Receiver:
    def __init__(self, limit, out="-"):
        self.proc = subprocess.Popen([receiver_binary(), str(limit), "60", out],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        ready, _, _ = select.select([self.proc.stdout], [], [], START_TIMEOUT)
        if not ready:
            self.proc.kill()
            raise BenchError("the bare receiver did not start")
        self.port = int(self.proc.stdout.readline())
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.out = Tail(self.proc.stdout.fileno(), b"\n")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(WAIT_TIMEOUT)
        self.proc.stdout.close()


# -- 1. command to first motor write -----------------------------------------------------------

def _latency_run(binary, fake_xinput, commands, gap_ms):
    """One run of the latency section for one build, each command to the service followed by the
    same to a bare receiver. Returns (service summary, bare summary, cold µs, clock violations,
    task lines)."""
    warmup = 20
    total = warmup + commands
    service_ns, bare_ns, cold = [], [], None
    out_of_order = 0
    with Service(binary, fake_xinput) as service:
        receiver = Receiver(total)
        try:
            svc = service.connect()
            bare = connect(receiver.port)
            for i in range(total):
                # Distinct levels, so each command's write is found by its levels alone.
                left, right = 1 + i, 65000 - i
                message = f"0,{left},{right},-1,0".encode()

                # The service: the write of these levels, as the stand-in stamped it.
                count = len(service.log.lines)
                sent = time.monotonic_ns()
                svc.sendall(message)
                found = []

                def seen():
                    for line in service.log.lines[count:]:
                        parts = line.split()
                        if parts[0] == b"set" and int(parts[3]) == left and int(parts[4]) == right:
                            found.append(int(parts[1]))
                            return True
                    return False
                wait_until(service.log, seen, WAIT_TIMEOUT, f"write of command {i}", service.proc)
                observed = time.monotonic_ns()
                written = found[0] * 1000
                # The stamp is whole microseconds, cut down: it may lie up to 1 µs before the send.
                if not (sent - 1000 < written <= observed):
                    out_of_order += 1
                if i == 0:
                    cold = written - sent
                elif i >= warmup:
                    service_ns.append(written - sent)
                time.sleep(gap_ms / 1000)

                # The bare receiver: the same message, the same client code.
                count = len(receiver.out.lines)
                sent = time.monotonic_ns()
                bare.sendall(message)
                wait_until(receiver.out, lambda: len(receiver.out.lines) > count, WAIT_TIMEOUT,
                           f"bare read {i}", receiver.proc)
                fields = receiver.out.lines[count].split()
                if int(fields[1]) != len(message):
                    raise BenchError(f"bare read {i} took {fields[1]} bytes, not one message")
                if i >= warmup:
                    bare_ns.append(int(fields[0]) - sent)
                time.sleep(gap_ms / 1000)
            svc.close()
            bare.close()
            tasks = service.task_count()
        finally:
            receiver.close()
    if tasks != total:
        print(f"  WARNING: {tasks} task lines for {total} commands (reads merged?)")
    return summary_us(service_ns), summary_us(bare_ns), cold / 1000, out_of_order, total


def bench_latency(args):
    builds = _builds(args)
    rounds = args.latency_rounds if args.latency_rounds else (2 if args.against else 1)
    print(f"\n## 1. Command to first motor write ({args.latency_commands} commands a run, "
          f"{args.gap_ms:g} ms apart, alternating service and bare receiver; {rounds} round(s) of "
          f"{', '.join(name for name, _, _ in builds)})")
    info = time.get_clock_info("monotonic")
    print(f"Python time.monotonic: {info.implementation}; the stand-in stamps clock_gettime(CLOCK_MONOTONIC)")
    if "CLOCK_MONOTONIC)" not in info.implementation:
        print("  WARNING: not CLOCK_MONOTONIC, the service figures below compare different clocks")
    if args.latency_commands + 20 > 65000:
        raise BenchError("at most 64980 latency commands (levels must stay distinct)")
    results = {}
    for _ in range(rounds):
        for name, binary, fake in builds:
            s, b, cold, out_of_order, total = _latency_run(binary, fake, args.latency_commands, args.gap_ms)
            results.setdefault(name, []).append((s, b))
            print(f"{name}:")
            print(f"  service (send -> stand-in's write): {fmt_summary(s)}")
            print(f"  bare receiver (send -> recv returned): {fmt_summary(b)}")
            print(f"  ratio service/bare: median {s['median'] / b['median']:.2f}, p99 {s['p99'] / b['p99']:.2f}")
            print(f"  first command of the run (loads the controller library; not in the figures): {cold:.1f} µs")
            print(f"  clock check: {out_of_order} of {total} writes stamped outside [send, seen by the client]")
    if len(builds) > 1:
        for name, runs in results.items():
            ratios = ", ".join(f"{s['median'] / b['median']:.2f}" for s, b in runs)
            print(f"median ratios service/bare, {name}: {ratios}")
    return results


# -- 2. step timing ------------------------------------------------------------------------------

def bench_steps(args):
    print(f"\n## 2. Step timing of '0,960,480,320,1' ({args.step_runs} runs, one after another)")
    intervals, totals, counts, late = [], [], [], []
    with Service(args.binary, args.fake_xinput) as service:
        sock = service.connect()
        for run in range(args.step_runs):
            start = len(service.writes())

            def ended():
                return any(w[2] == 0 and w[3] == 0 for w in service.writes()[start:])
            sock.sendall(b"0,960,480,320,1")
            wait_until(service.log, ended, WAIT_TIMEOUT, f"zero write of run {run}", service.proc, spin=False)
            writes = service.writes()[start:]
            times = [w[0] for w in writes]
            counts.append(len(writes))
            intervals.extend((b - a) * 1000 for a, b in zip(times, times[1:]))
            totals.append((times[-1] - times[0]) * 1000)
            late.append(max((t - times[0]) - 16000 * k for k, t in enumerate(times)))
            if run == 0:
                levels = [f"{w[2]}/{w[3]}" for w in writes]
                print(f"writes of run 1 (left/right): {' '.join(levels)}")
            time.sleep(0.05)
        sock.close()
    print(f"writes per run: {sorted(set(counts))} (nominal 21: 20 levels, then zero)")
    si = summary_us(intervals)
    print(f"interval between consecutive writes: median {si['median'] / 1000:.3f} ms, "
          f"p99 {si['p99'] / 1000:.3f} ms, min {si['min'] / 1000:.3f} ms, max {si['max'] / 1000:.3f} ms "
          f"(n={si['n']}; nominal 16 ms)")
    st = summary_us(totals)
    print(f"first write to zero write: median {st['median'] / 1000:.3f} ms, min {st['min'] / 1000:.3f} ms, "
          f"max {st['max'] / 1000:.3f} ms (nominal 320 ms; first run {totals[0] / 1e6:.3f} ms)")
    print(f"largest lag of a run's writes behind first write + 16 ms x k: median {median(late) / 1000:.3f} ms, "
          f"max {max(late) / 1000:.3f} ms")
    return {"interval": si, "total": st}


# -- 3. idle cost ------------------------------------------------------------------------------

def _idle_window(pid, seconds, label):
    threads = [proc_threads(pid)]
    ticks0, tasks0 = proc_cpu_ticks(pid), proc_tasks(pid)
    wall0 = time.monotonic()
    for _ in range(int(seconds * 10)):
        time.sleep(0.1)
        threads.append(proc_threads(pid))
    wall = time.monotonic() - wall0
    ticks1, tasks1 = proc_cpu_ticks(pid), proc_tasks(pid)
    before = {t[0]: t for t in tasks0}
    run_ns = sum(t[2] - before.get(t[0], (0, "", 0, 0))[2] for t in tasks1)
    switches = sum(t[3] - before.get(t[0], (0, "", 0, 0))[3] for t in tasks1)
    names = ", ".join(f"{t[1]}" for t in tasks1)
    print(f"{label}: {wall:.1f} s; utime+stime {ticks1 - ticks0} ticks "
          f"({(ticks1 - ticks0) * 1000 / CLOCK_TICKS:.0f} ms at {CLOCK_TICKS} Hz); "
          f"scheduled run time {run_ns / 1e6:.3f} ms; context switches {switches}; "
          f"threads {min(threads)}..{max(threads)} ({names})")
    return {"ticks": ticks1 - ticks0, "run_ms": run_ns / 1e6, "switches": switches,
            "threads": (min(threads), max(threads))}


def bench_idle(args):
    print(f"\n## 3. Idle cost with '0,100,100,-1,0' pending ({args.idle_seconds:g} s windows)")
    with Service(args.binary, args.fake_xinput) as service:
        print(f"threads after start-up, before any connection: {proc_threads(service.pid)}")
        sock = service.connect()
        sock.sendall(b"0,100,100,-1,0")
        wait_until(service.log, lambda: any(w[2] == 100 for w in service.writes()), WAIT_TIMEOUT,
                   "the hold's write", service.proc)
        time.sleep(0.2)
        connected = _idle_window(service.pid, args.idle_seconds, "client connected")
        before = service.out.lines.count(DISCONNECTED)
        sock.close()
        wait_until(service.out, lambda: service.out.lines.count(DISCONNECTED) > before, WAIT_TIMEOUT,
                   "disconnect line", service.proc)
        time.sleep(0.2)
        alone = _idle_window(service.pid, args.idle_seconds, "no client")
        extra = len(service.writes()) - 1
        print(f"motor writes during the windows: {extra}")
    return {"connected": connected, "alone": alone}


# -- 4. memory -----------------------------------------------------------------------------------

def bench_memory(args):
    commands = args.memory_commands
    messages = commands // 2
    print(f"\n## 4. Resident size across {messages * 2} commands replacing {HOLD_FOREVER} ms holds "
          f"(both slots per message, '0,a,b,{HOLD_FOREVER},0|1,c,d,{HOLD_FOREVER},0')")
    samples = []
    with Service(args.binary, args.fake_xinput) as service:
        pid = service.pid
        samples.append((0, proc_rss_kib(pid), proc_threads(pid)))
        sock = service.connect()
        step = max(1, messages // 10)
        started = time.monotonic()
        run0, _ = _task_totals(pid)
        counter = LineCounter(service.out, lambda line: line.startswith(TASK_PREFIX))
        for i in range(messages):
            a, b = 1 + i % 65535, 1 + (i * 7) % 65535
            sock.sendall(f"0,{a},{b},{HOLD_FOREVER},0|1,{b},{a},{HOLD_FOREVER},0".encode())
            counter.wait(2 * (i + 1), f"task lines of message {i}", service.proc)
            if (i + 1) % step == 0:
                samples.append((2 * (i + 1), proc_rss_kib(pid), proc_threads(pid)))
        elapsed = time.monotonic() - started
        run1, _ = _task_totals(pid)
        time.sleep(1.0)
        service.out.poll()
        settled = proc_rss_kib(pid)
        hwm = int(proc_status(pid)["VmHWM"].split()[0])
        cancels = service.out.lines.count(CANCELLED)
        writes = len(service.writes())
        sock.close()
    print("commands  VmRSS KiB  threads")
    for n, rss, threads in samples:
        print(f"{n:8d}  {rss:9d}  {threads:7d}")
    print(f"1 s after the last: VmRSS {settled} KiB (VmHWM {hwm} KiB); "
          f"growth {settled - samples[0][1]:+d} KiB from start, {settled - samples[1][1]:+d} KiB "
          f"from the first sample")
    print(f"task lines {counter.count}, cancel lines {cancels} (expected {messages * 2 - 2}), "
          f"motor writes {writes}; {messages} messages in {elapsed:.1f} s, "
          f"service CPU {(run1 - run0) / messages / 1000:.1f} µs a message")
    return {"start": samples[0][1], "first": samples[1][1], "end": settled, "cancels": cancels,
            "threads": sorted({t for _, _, t in samples})}


# -- 5. throughput ---------------------------------------------------------------------------------

def _paced(sock, tail, messages, make, per_message, matches, proc):
    """Sends `messages` messages, each once the previous one's lines have all arrived."""
    counter = LineCounter(tail, matches)
    started = time.monotonic()
    for i in range(messages):
        sock.sendall(make(i))
        counter.wait(per_message * (i + 1), f"lines of message {i}", proc)
    return time.monotonic() - started


def bench_throughput(args):
    n = args.throughput_messages
    print(f"\n## 5. Throughput, standard output to a file, paced one message per read "
          f"({n} messages per case, {args.throughput_rounds} rounds)")
    cases = [
        ("mode 3, one command per message", lambda i: f"0,{i % 65536},1,1000,3".encode(), 1),
        ("mode 3, two per message", lambda i: f"0,{i % 65536},1,1000,3|1,1,{i % 65536},1000,3".encode(), 2),
        ("mode 0 hold, one per message", lambda i: f"0,{i % 65536},1,-1,0".encode(), 1),
        ("mode 0 hold, two per message", lambda i: f"0,{i % 65536},1,-1,0|1,1,{i % 65536},-1,0".encode(), 2),
    ]
    results = {}
    for round_ in range(args.throughput_rounds):
        for name, make, per in cases:
            with Service(args.binary, args.fake_xinput) as service:
                sock = service.connect()
                run0, switches0 = _task_totals(service.pid)
                user0, system0 = proc_cpu_split(service.pid)
                elapsed = _paced(sock, service.out, n, make, per, lambda line: line.startswith(TASK_PREFIX),
                                 service.proc)
                run1, switches1 = _task_totals(service.pid)
                user1, system1 = proc_cpu_split(service.pid)
                sock.close()
                time.sleep(0.2)
                tasks = service.task_count()
            results.setdefault(name, []).append(tasks / elapsed)
            print(f"{name}: {tasks} task lines at the end for {n * per} commands; "
                  f"{tasks / elapsed:,.0f} commands/s ({n / elapsed:,.0f} messages/s, "
                  f"{elapsed * 1e6 / n:.1f} µs a message); service CPU {(run1 - run0) / n / 1000:.1f} µs "
                  f"({_share(user1 - user0, system1 - system0)}) and {(switches1 - switches0) / n:.1f} "
                  f"context switches a message")
        # The same client and pacing against a receiver that only appends a line per read to a file.
        directory = tempfile.mkdtemp(prefix="kestravel-bench-")
        try:
            path = os.path.join(directory, "reads.txt")
            open(path, "wb").close()
            receiver = Receiver(n, path)
            fd = os.open(path, os.O_RDONLY)
            try:
                sock = connect(receiver.port)
                elapsed = _paced(sock, Tail(fd, b"\n"), n, cases[0][1], 1, lambda line: True, receiver.proc)
                sock.close()
            finally:
                os.close(fd)
                receiver.close()
            results.setdefault("bare", []).append(n / elapsed)
            print(f"bare receiver, a line per read to a file: {n / elapsed:,.0f} messages/s "
                  f"({elapsed * 1e6 / n:.1f} µs a message): the ceiling of this pacing")
        finally:
            shutil.rmtree(directory, ignore_errors=True)
    return results


# -- 6. commands in flight ---------------------------------------------------------------------

INFLIGHT_SIZE = 1024  # one read of the service: each message is read whole, by itself


def _inflight_run(binary, fake_xinput, commands, window):
    """Keeps `window` commands in flight, each message one replaced longest hold padded to a
    whole read; a command counts once its task line is in the file. Returns (commands/s, service
    CPU µs a command, context switches a command)."""
    message = f"0,30000,1,{HOLD_FOREVER},0".encode().ljust(INFLIGHT_SIZE)

    with Service(binary, fake_xinput, record=False) as service:
        sock = service.connect()
        tail = service.out
        counted = 0
        carry = b""
        run0, switches0 = _task_totals(service.pid)
        started = time.monotonic()
        deadline = started + 120
        sent = 0
        while counted < commands:
            room = min(window - (sent - counted), commands - sent)
            if room > 0:
                sock.sendall(message * room)
                sent += room
            chunk = b""
            try:
                chunk = os.read(tail.fd, 1 << 20)
            except BlockingIOError:
                pass
            if chunk:
                data = carry + chunk
                counted += data.count(TASK_PREFIX)
                carry = data[-(len(TASK_PREFIX) - 1):]
            else:
                if service.proc.poll() is not None:
                    raise BenchError(f"in flight: the service exited with {service.proc.returncode}")
                if time.monotonic() > deadline:
                    raise BenchError(f"in flight: {counted} of {commands} task lines within 120 s")
                os.sched_yield()
        elapsed = time.monotonic() - started
        run1, switches1 = _task_totals(service.pid)
        sock.close()
    return commands / elapsed, (run1 - run0) / commands / 1000, (switches1 - switches0) / commands


def _builds(args):
    """(name, binary, stand-in) of this build and, with --against, first the other build."""
    builds = [("this build", args.binary, args.fake_xinput)]
    if args.against:
        directory = os.path.abspath(args.against)
        exe = "kestravel.exe" if is_windows_build(args.binary) else "kestravel"
        builds.insert(0, (f"against {directory}", os.path.join(directory, "service", exe),
                          os.path.join(directory, "tests", "fake_xinput", "fake-xinput-full.dll")))
    return builds


def bench_inflight(args):
    n, window = args.inflight_commands, args.inflight_window
    builds = _builds(args)
    print(f"\n## 6. Throughput with {window} commands in flight, standard output to a file ({n} commands "
          f"a run, {args.inflight_rounds} rounds; each message one replaced {HOLD_FOREVER} ms hold padded to "
          f"{INFLIGHT_SIZE} bytes; a command counts once its task line is in the file)")
    results = {}
    for round_ in range(args.inflight_rounds):
        for name, binary, fake in builds:
            rate, cpu, switches = _inflight_run(binary, fake, n, window)
            results.setdefault(name, []).append(rate)
            print(f"{name}: {rate:,.0f} commands/s; service CPU {cpu:.1f} µs and {switches:.2f} context "
                  f"switches a command")
    if args.against:
        ours, theirs = results[builds[1][0]], results[builds[0][0]]
        print(f"ratio, this build / against (medians): {median(ours) / median(theirs):.2f}")
    return results


# -- the machine -------------------------------------------------------------------------------

def describe(args):
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    distro = platform.platform()
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    distro = line.split("=", 1)[1].strip().strip('"')
    except FileNotFoundError:
        pass
    build = "unknown build"
    directory = build_dir(args.binary)
    if directory:
        with open(os.path.join(directory, "CMakeCache.txt")) as f:
            values = dict(line.strip().split("=", 1) for line in f if "=" in line and not line.startswith(("#", "//")))
        build = (f"CMAKE_BUILD_TYPE={values.get('CMAKE_BUILD_TYPE:STRING', '?')}, "
                 f"sanitizers={values.get('KESTRAVEL_SANITIZE:STRING', '') or 'none'}")
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print("# Kestravel benchmarks")
    print(f"machine: nproc {len(os.sched_getaffinity(0))}, {cpu}, {mem_kib / 1024 / 1024:.1f} GiB, "
          f"{distro}, kernel {platform.release()}, Python {platform.python_version()}")
    print(f"binary: {args.binary} ({build})")
    print(f"load average at start: {load}")


def own_network_namespace():
    """A namespace made for the run has a loopback interface and nothing else."""
    return {name for _, name in socket.if_nameindex()} == {"lo"}


SECTIONS = ("latency", "steps", "idle", "memory", "throughput", "inflight")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=DEFAULT_BINARY,
                        help="service binary (default: the native build); a .exe runs under Wine")
    parser.add_argument("--fake-xinput", default=DEFAULT_FAKE, help="stand-in controller library to install")
    parser.add_argument("--only", action="append", choices=SECTIONS, help="run only these sections")
    parser.add_argument("--latency-commands", type=int, default=2000)
    parser.add_argument("--gap-ms", type=float, default=2.0, help="pause after each latency command")
    parser.add_argument("--latency-rounds", type=int, default=0,
                        help="runs of each build in the latency section (default 1, or 2 with --against)")
    parser.add_argument("--step-runs", type=int, default=10)
    parser.add_argument("--idle-seconds", type=float, default=10.0)
    parser.add_argument("--memory-commands", type=int, default=100_000)
    parser.add_argument("--throughput-messages", type=int, default=20_000)
    parser.add_argument("--throughput-rounds", type=int, default=2)
    parser.add_argument("--inflight-commands", type=int, default=50_000)
    parser.add_argument("--inflight-window", type=int, default=64, help="commands sent but not yet seen")
    parser.add_argument("--inflight-rounds", type=int, default=3)
    parser.add_argument("--against", metavar="BUILD_DIR",
                        help="a build directory of another commit, run beside this one in the latency and "
                             "in-flight sections")
    parser.add_argument("--shared-network", action="store_true",
                        help="run outside a network namespace of our own, queueing behind the black-box tests for the port")
    args = parser.parse_args()
    for path in (args.binary, args.fake_xinput):
        if not os.path.isfile(path):
            parser.error(f"{path} not found; build with: cmake --preset native && cmake --build --preset native")
    if not own_network_namespace() and not args.shared_network:
        parser.error("the port is shared with other runs on this machine; run inside a namespace of your own: "
                     "unshare -n sh -c 'ip link set lo up && python3 bench/run.py'")
    args.binary = os.path.abspath(args.binary)
    args.fake_xinput = os.path.abspath(args.fake_xinput)
    if is_windows_build(args.binary):
        use_encoding("gbk")  # Wine's console code page in LC_ALL=zh_CN.UTF-8
        global START_TIMEOUT, WAIT_TIMEOUT
        START_TIMEOUT, WAIT_TIMEOUT = 60.0, 20.0  # each Wine start takes a while
    describe(args)
    # Outside a namespace of our own, queue behind the black-box runs for the port.
    with harness.port_lock if args.shared_network else contextlib.nullcontext():
        wine_started = start_wine(args.binary) if is_windows_build(args.binary) else False
        try:
            for section in SECTIONS:
                if args.only and section not in args.only:
                    continue
                globals()[f"bench_{section}"](args)
        finally:
            if wine_started:  # only a server of this run's own
                subprocess.run([WINE_LAUNCH, "--end"], stdin=subprocess.DEVNULL, check=False)


if __name__ == "__main__":
    try:
        main()
    except BenchError as error:
        print(f"benchmark failed: {error}", file=sys.stderr)
        sys.exit(1)
