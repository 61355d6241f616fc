#!/usr/bin/env python3
"""A bounded soak of the native service: many connections of mixed traffic, one after the
other, against one process, with the stand-in controller library in place.

Traffic, round by round: a session of lock-step messages (commands in both slots, holds that are
replaced over and over, -1 holds, modes without an effect, refused holds, stops, ignored parts)
ended in one of four ways (orderly close, half-close, a reset in the middle of a message, a
malformed field); a 3000-byte burst; now and then a silent peer that holds the service while
a second client waits in the backlog.

Lock-step: every message is sent only once the lines of the one before have been printed, so
each is one read of its own and the lines it gives are known in advance. The only lines whose
place is not fixed are the cancel lines, which cancelled effects print on pool threads; they
are counted apart. So the check is exact: every line, in order, is the one the traffic calls
for, and the count of cancel lines equals the count of running effects that were replaced.

Also watched: resident memory (VmRSS) must stay flat after a warm-up phase, since every
replaced hold has to release its timer and its registration, and the thread count must never
change.

Forms: short (the default) and long (thousands of connections, hundreds of thousands of
commands), chosen by `--long` or KESTRAVEL_SOAK=long, so `KESTRAVEL_SOAK=long ctest --preset
native -R soak` runs the long one (it holds the port, and the harness's port lock, for a
minute or more). The traffic comes from a seed that is printed first; `--seed` or
KESTRAVEL_SOAK_SEED replays it. The environment is CTest's, as for the black-box tests
(tests/blackbox/harness.py).
"""

import argparse
import collections
import os
import random
import re
import socket
import struct
import sys
import time

import harness
from harness import (CANCELLED, CONNECTED, DISCONNECTED, READ_RESET_CODE, STARTED, STOPPING,
                     WAIT_TIMEOUT, HarnessError, Service, format_error, overflow_error,
                     task_line)

# sessions: rounds of traffic; messages: the lock-step messages of each round's session,
# chosen uniformly in the range; burst_every/silent_every: one burst/silent peer every n
# rounds; silent_hold: how long a silent peer holds the service; warm_up: the round after
# which resident memory is the base; budget: seconds, past which the run fails.
Form = collections.namedtuple("Form", "sessions messages burst_every silent_every silent_hold "
                                      "warm_up budget")
FORMS = {
    "short": Form(sessions=800, messages=(1, 40), burst_every=3, silent_every=40,
                  silent_hold=0.1, warm_up=400, budget=120.0),
    "long": Form(sessions=4000, messages=(1, 100), burst_every=2, silent_every=50,
                 silent_hold=0.05, warm_up=1000, budget=1200.0),
}

# Resident memory may grow by this much from the end of the warm-up to the end of the run.
RSS_GROWTH_FRACTION = 0.10
RSS_GROWTH_FLOOR_KB = 1024

# Holds that outlive any run: they end only when replaced.
FOREVER = 2147483647
LONG_DURATIONS = (FOREVER, FOREVER, FOREVER, 2147483646, 1_000_000_000, 86_400_000)

REFUSED_LENGTH = ("kestravel::ArgumentOutOfRangeError: The value needs to be either -1 (signifying "
                  "an infinite timeout), 0 or a positive integer. (Parameter 'millisecondsDelay')")

# The read failure of a reset connection, line by line (harness.READ_FAILURE is the whole).
READ_FAILURE_LINES = (
    re.compile(r"kestravel::IOError: Unable to read data from the transport connection: "
               r"[^\r\n]+\."),
    re.compile(rf" ---> kestravel::SocketError \({READ_RESET_CODE}\): [^\r\n]+"),
    "   --- End of inner exception stack trace ---",
)

# Malformed fields that end a connection, with the failure each prints.
MALFORMED = (
    (b"0,abc,1,2147483647,0", format_error("abc")),
    (b"1,70000,1,2147483647,0", overflow_error("u16")),
    (b"2,1,-1,2147483647,1", overflow_error("u16")),
    (b"3,1,1,99999999999,0", overflow_error("i32")),
    (b"0,1,1,2147483647,256", overflow_error("u8")),
    (b"1,1,1,2147483647,x", format_error("x")),
)

# Beginnings of commands that a reset cuts off; none of them is a command when read alone.
PARTIALS = (b"1", b"0,5", b"2,40000,20000", b"3,1,1,2147483647", b"0,1,1,214748")


class SoakFailure(AssertionError):
    pass


class Transcript:
    """Follows the service's output line by line against the lines the traffic calls for.

    Reads the harness's line list in place: Service.lines() copies the whole list on every
    call, which a run of hundreds of thousands of lines cannot afford."""

    def __init__(self, svc):
        self.svc = svc
        self.position = 0
        self.expected = collections.deque()  # str (the exact line) or re.Pattern (fullmatch)
        self.cancels = 0
        self.tasks = 0
        self.failures = 0  # texts of failures, the read failures of resets included

    def expect(self, *lines):
        self.expected.extend(lines)

    def _take(self):
        """Checks the lines that have come since the last call; the lock is held."""
        lines = self.svc._lines
        while self.position < len(lines):
            line = lines[self.position][1]
            self.position += 1
            if line == CANCELLED:
                self.cancels += 1
                continue
            if not self.expected:
                raise SoakFailure(f"unexpected line {line!r}; {self._context()}")
            wanted = self.expected.popleft()
            if line == wanted if isinstance(wanted, str) else wanted.fullmatch(line):
                self.tasks += line.startswith("执行任务：")
                self.failures += line.startswith("kestravel::")
            else:
                raise SoakFailure(f"expected {getattr(wanted, 'pattern', wanted)!r}, got {line!r}; "
                                  f"{self._context()}")

    def _context(self):
        recent = [line for _, line in self.svc._lines[max(0, self.position - 12):self.position]]
        return f"the last lines: {recent!r}"

    def drain(self, timeout=WAIT_TIMEOUT):
        """Waits until every expected line has come, checking each as it comes."""
        deadline = time.monotonic() + timeout
        with self.svc._cond:
            while True:
                self._take()
                if not self.expected:
                    return
                if self.svc._stdout_done or self.svc.proc.poll() is not None:
                    raise SoakFailure(f"the service ended (status {self.svc.proc.poll()}) while "
                                      f"{len(self.expected)} line(s) were due, the next "
                                      f"{self.expected[0]!r}; stderr {self.svc.stderr()!r}")
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise SoakFailure(f"waited {timeout:g} s for {self.expected[0]!r}; "
                                      f"{self._context()}")
                self.svc._cond.wait(min(remaining, 0.1))

    def wait_cancels(self, count, timeout=WAIT_TIMEOUT):
        """Waits until at least `count` cancel lines have come; returns the count seen."""
        deadline = time.monotonic() + timeout
        with self.svc._cond:
            while True:
                self._take()
                if self.cancels >= count or time.monotonic() >= deadline:
                    return self.cancels
                self.svc._cond.wait(0.1)


class Model:
    """What the service must have done: the lines of each command, the cancel lines it owes
    and the first motor write of every effect."""

    def __init__(self, rng):
        self.rng = rng
        self.serial = 0
        # Per slot: whether its current source belongs to an effect that is still waiting.
        self.waiting = [False, False]
        self.commands = 0  # taken, that is with a task line
        self.cancels = 0
        self.first_writes = collections.Counter()  # (user index, left, right)

    def values(self):
        """Speeds that differ from command to command."""
        self.serial += 1
        return self.serial % 65536, (self.serial * 7919 + 13) % 65536

    def command(self, slot, kind=None):
        """A command for `slot` (0 or 1): its text, the lines it prints, in order, and its
        bookkeeping. A single-digit index, so that a command cut at its start is never one."""
        kind = kind or self.rng.choices(
            ("forever", "minus_one", "no_effect", "refused", "fall"), (70, 12, 8, 4, 6))[0]
        index = self.rng.randrange(4)
        left, right = self.values()
        if kind == "forever":
            duration, mode = self.rng.choice(LONG_DURATIONS), 0
        elif kind == "minus_one":
            duration, mode = -1, self.rng.randrange(3)  # 1 and 2 hand -1 to the hold
        elif kind == "no_effect":
            duration, mode = self.rng.choice((1, 500, FOREVER, -1)), self.rng.randrange(3, 256)
        elif kind == "refused":
            duration, mode = self.rng.choice((-2, -5, -2147483648)), 0
        else:  # a fall that outlives the run: it writes every 16 ms until replaced
            duration, mode = self.rng.choice((FOREVER, 1_000_000_000)), self.rng.choice((1, 2))
        lines = [task_line(index, left, right, duration, mode)]
        if kind == "refused":
            lines.insert(0, REFUSED_LENGTH)
        if self.waiting[slot]:
            self.cancels += 1
        self.waiting[slot] = kind in ("forever", "minus_one", "fall")
        if kind != "no_effect":
            self.first_writes[(index, left, right)] += 1
        self.commands += 1
        return f"{index},{left},{right},{duration},{mode}", lines

    def stop(self):
        """A command with duration 0: it stops the controller and prints nothing."""
        index = self.rng.randrange(4)
        self.first_writes[(index, 0, 0)] += 1
        return f"{index},{self.rng.randrange(65536)},0,0,{self.rng.randrange(256)}"

    def message(self):
        """One lock-step message: its bytes and its lines. Every message prints a task line,
        so that its end is seen."""
        shape = self.rng.choices(("both", "first", "second", "stop_then", "ignored_then"),
                                 (40, 25, 15, 10, 10))[0]
        if shape == "both":
            first, first_lines = self.command(0)
            second, second_lines = self.command(1)
            return f"{first}|{second}", first_lines + second_lines
        if shape == "first":
            text, lines = self.command(0)
            # Part 2 empty: nothing behind it is looked at.
            return text + self.rng.choice(("", "|", "||0,1,1,1,0")), lines
        if shape == "second":
            text, lines = self.command(1)
            return f"|{text}", lines
        if shape == "stop_then":
            stop = self.stop()
            text, lines = self.command(1)
            return f"{stop}|{text}", lines
        ignored = self.rng.choice(("0,1,1,2147483647", "0,1,1,2147483647,0,0", "x,1,1,1,0",
                                   "4294967296,1,1,1,0", "hello", " "))
        text, lines = self.command(1)
        return f"{ignored}|{text}", lines

    def burst(self):
        """3000 bytes in one send: three reads of 1024, 1024 and 952 bytes, as loopback hands
        them over, each a message that begins with a command for each slot, then filler with
        multi-byte characters behind the second '|'."""
        blocks, lines = [], []
        for _ in range(3):
            first, first_lines = self.command(0, kind="forever")
            second, second_lines = self.command(1, kind="forever")
            head = f"{first}|{second}|".encode()
            filler = ("汉字,,|" * 60).encode()
            block = (head + filler)[:1000].ljust(1024, b"|")
            blocks.append(block)
            lines += first_lines + second_lines
        data = b"".join(blocks)[:3000]
        assert len(data) == 3000 and all(len(b) == 1024 for b in blocks)
        return data, lines


def connect():
    sock = socket.create_connection((harness.HOST, harness.PORT), timeout=WAIT_TIMEOUT)
    sock.settimeout(WAIT_TIMEOUT)
    return sock


def reset(sock):
    """Closes with a reset instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def assert_closed_by_service(sock):
    """The service has closed the connection (end of file or a reset) and sent nothing."""
    try:
        data = sock.recv(1)
    except ConnectionResetError:
        return
    except socket.timeout:
        raise SoakFailure("the service kept a connection open that it had ended") from None
    if data:
        raise SoakFailure(f"the service sent {data!r}; it never sends anything")


def status(pid):
    """(VmRSS in kB, thread count) of the process."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.split()
    return int(fields["VmRSS"][0]), int(fields["Threads"][0])


class Soak:
    def __init__(self, svc, form, rng):
        self.svc = svc
        self.form = form
        self.rng = rng
        self.out = Transcript(svc)
        self.model = Model(rng)
        self.connections = 0
        self.endings = collections.Counter()
        self.threads = None
        self.rss = []  # (session, kB)

    def sample(self, session):
        rss, threads = status(self.svc.proc.pid)
        if self.threads is None:
            self.threads = threads
        elif threads != self.threads:
            raise SoakFailure(f"the service runs {threads} threads after session {session}; "
                              f"it ran {self.threads} before")
        self.rss.append((session, rss))

    def session(self):
        """Lock-step messages on one connection, then one of the four endings."""
        sock = connect()
        self.connections += 1
        self.out.expect(CONNECTED)
        try:
            for _ in range(self.rng.randint(*self.form.messages)):
                data, lines = self.model.message()
                sock.sendall(data.encode())
                self.out.expect(*lines)
                self.out.drain()
            ending = self.rng.choice(("close", "half-close", "reset", "malformed"))
            self.endings[ending] += 1
            if ending in ("close", "half-close"):
                # The last message goes out with the end of the stream behind it.
                data, lines = self.model.message()
                sock.sendall(data.encode())
                if ending == "close":
                    sock.close()
                else:
                    sock.shutdown(socket.SHUT_WR)
                self.out.expect(*lines)
            elif ending == "reset":
                sock.sendall(self.rng.choice(PARTIALS))
                reset(sock)
                self.out.expect(*READ_FAILURE_LINES)
            else:
                data, failure = self.rng.choice(MALFORMED)
                sock.sendall(data)
                self.out.expect(failure)
            self.out.expect(DISCONNECTED)
            self.out.drain()
            if ending in ("half-close", "malformed"):
                assert_closed_by_service(sock)
        finally:
            sock.close()

    def burst(self):
        data, lines = self.model.burst()
        sock = connect()
        self.connections += 1
        try:
            sock.sendall(data)
            sock.shutdown(socket.SHUT_WR)
            self.out.expect(CONNECTED, *lines, DISCONNECTED)
            self.out.drain()
            assert_closed_by_service(sock)
        finally:
            sock.close()
        self.endings["burst"] += 1

    def silent_peer(self):
        """A peer that connects and sends nothing holds the service: a second client that
        has sent a command meanwhile is served only once the first has gone."""
        silent = connect()
        waiting = None
        try:
            self.connections += 1
            self.out.expect(CONNECTED)
            self.out.drain()
            waiting = connect()
            self.connections += 1
            slot = self.rng.randrange(2)
            text, lines = self.model.command(slot)
            waiting.sendall((text if slot == 0 else "|" + text).encode())
            time.sleep(self.form.silent_hold)
            self.out.drain()  # nothing may have come: any line now would be unexpected
            if self.rng.randrange(2):
                silent.close()
            else:
                reset(silent)
                self.out.expect(*READ_FAILURE_LINES)
            self.out.expect(DISCONNECTED, CONNECTED, *lines)
            self.out.drain()
            waiting.close()
            self.out.expect(DISCONNECTED)
            self.out.drain()
        finally:
            silent.close()
            if waiting is not None:
                waiting.close()
        self.endings["silent peer"] += 1

    def run(self):
        form = self.form
        started = time.monotonic()
        self.out.expect(STARTED)
        self.out.drain()
        self.sample(0)
        for session in range(1, form.sessions + 1):
            self.session()
            if session % form.burst_every == 0:
                self.burst()
            if session % form.silent_every == 0:
                self.silent_peer()
            self.sample(session)
            if time.monotonic() - started > form.budget:
                raise SoakFailure(f"past the time budget of {form.budget:g} s after session "
                                  f"{session} of {form.sessions}")

        # Every replaced effect prints its cancel line on a pool thread, shortly.
        seen = self.out.wait_cancels(self.model.cancels)
        if seen != self.model.cancels:
            raise SoakFailure(f"{seen} cancel lines for {self.model.cancels} replaced effects")
        self.sample(form.sessions)
        self.check_memory()

        self.connections += 1
        code = self.svc.stop()
        self.out.expect(CONNECTED, STOPPING)
        self.out.drain()
        if code != 0:
            raise SoakFailure(f"STOP ended the service with status {code}")
        if self.svc.stderr():
            raise SoakFailure(f"standard error: {self.svc.stderr()!r}")
        if self.out.cancels != self.model.cancels:
            raise SoakFailure(f"{self.out.cancels} cancel lines for {self.model.cancels} "
                              f"replaced effects")
        # Implied by the line-by-line check, and the figure this run is for.
        if self.out.tasks != self.model.commands:
            raise SoakFailure(f"{self.out.tasks} task lines for {self.model.commands} commands")
        self.check_writes()
        self.elapsed = time.monotonic() - started

    def check_memory(self):
        warm = next(rss for session, rss in self.rss if session >= self.form.warm_up)
        end = self.rss[-1][1]
        allowed = max(warm * RSS_GROWTH_FRACTION, RSS_GROWTH_FLOOR_KB)
        if end - warm > allowed:
            raise SoakFailure(f"resident memory grew from {warm} kB after the warm-up to {end} kB "
                              f"at the end (more than {allowed:.0f} kB); samples "
                              f"{self.rss[::max(1, len(self.rss) // 20)]!r}")
        self.rss_warm, self.rss_end = warm, end

    def check_writes(self):
        """Each effect's first write (and each stop) reached the controller library."""
        writes = collections.Counter((w.user_index, w.left, w.right) for w in self.svc.writes())
        missing = self.model.first_writes - writes
        if missing:
            raise SoakFailure(f"{sum(missing.values())} motor write(s) never made, e.g. "
                              f"{list(missing.items())[:5]!r}")
        self.writes = sum(writes.values())

    def report(self):
        rss_values = [rss for _, rss in self.rss]
        print(f"connections {self.connections} ({dict(self.endings)}); task lines "
              f"{self.out.tasks} for as many commands; cancel lines {self.out.cancels}; failure "
              f"texts {self.out.failures}; motor writes {self.writes}; lines {self.out.position}")
        print(f"threads {self.threads} throughout; VmRSS {self.rss[0][1]} kB at start, "
              f"{self.rss_warm} kB after the warm-up (session {self.form.warm_up}), "
              f"{self.rss_end} kB at the end; min {min(rss_values)} kB, max {max(rss_values)} kB")
        print(f"{self.elapsed:.1f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--long", action="store_true", help="the long form")
    parser.add_argument("--seed", type=int, default=os.environ.get("KESTRAVEL_SOAK_SEED"),
                        help="traffic seed (default: KESTRAVEL_SOAK_SEED, else random)")
    args = parser.parse_args()
    name = "long" if args.long or os.environ.get("KESTRAVEL_SOAK") == "long" else "short"
    seed = int(args.seed) if args.seed is not None else random.SystemRandom().randrange(2**32)
    print(f"soak: {name} form, seed {seed}", flush=True)
    if harness.IS_WINDOWS:
        print("soak: the native build only", file=sys.stderr)
        return 2

    # A sanitizer's allocator keeps freed blocks back for a while; keep that small, so that
    # resident memory shows what the service holds.
    env = {
        "ASAN_OPTIONS": ":".join(filter(None, (os.environ.get("ASAN_OPTIONS"),
                                               "quarantine_size_mb=1"))),
    }
    try:
        with Service(env=env) as svc:
            soak = Soak(svc, FORMS[name], random.Random(seed))
            soak.run()
            soak.report()
    except (SoakFailure, HarnessError) as failure:
        print(f"soak FAILED (seed {seed}): {failure}", file=sys.stderr)
        return 1
    print("soak passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
