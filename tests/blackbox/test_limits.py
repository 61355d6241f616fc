"""What the service does at the edge of what its process may have: no thread left to start, a
standard output that is non-blocking and full. Neither hangs it: a thread it cannot start ends
it at start-up with the report, a full stream is waited for and loses nothing.
"""

import errno
import fcntl
import os
import re
import resource
import time
import unittest

from harness import (CANCELLED, CONNECTED, DISCONNECTED, ENCODING, IS_WINDOWS, SANITIZE, STARTED,
                     STOPPING, WAIT_TIMEOUT, Service, levels, task_line, wait_for_writes)

# The unprivileged user the service runs as under a task limit: nobody, nogroup.
NOBODY = 65534
# The most tasks the service is allowed before the test gives up on its start.
MOST_TASKS = 32

THREAD_FAILURE = f"Unhandled exception. std::system_error ({errno.EAGAIN}): {os.strerror(errno.EAGAIN)}"


def tasks_of(uid):
    """The tasks (threads) in /proc whose real user is `uid`: what RLIMIT_NPROC counts for a
    process of that user, as far as this pid namespace shows. Tasks of the user in other pid
    namespaces count too but do not show; they would raise the limit the service starts at,
    not change what it does below it."""
    count = 0
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/status", encoding="ascii", errors="replace") as status:
                fields = dict(line.split(":", 1) for line in status if ":" in line)
        except OSError:  # gone meanwhile
            continue
        if int(fields["Uid"].split()[0]) == uid:
            count += int(fields["Threads"])
    return count


def wait_for_write(svc, user_index, level, timeout=WAIT_TIMEOUT):
    """Waits until the stand-in records `level` on both motors of `user_index`."""
    deadline = time.monotonic() + timeout
    while (level, level) not in levels(svc.writes(), user_index):
        if svc.returncode is not None or time.monotonic() >= deadline:
            if svc.returncode is not None:
                svc.wait_exit()  # for the report: what it wrote before it exited
            raise AssertionError(f"no write of {level} to controller {user_index}: status {svc.returncode}, "
                                 f"stderr {svc.stderr().decode(ENCODING, 'replace')!r}, "
                                 f"{len(svc.lines())} lines")
        time.sleep(0.002)


def make_standard_output_non_blocking():
    """Run in the child before the service: standard output is the write end of the harness's
    pipe, an open file description that only the child holds, so the flag is the service's."""
    fcntl.fcntl(1, fcntl.F_SETFL, fcntl.fcntl(1, fcntl.F_GETFL) | os.O_NONBLOCK)


@unittest.skipIf(IS_WINDOWS, "the task limit is Linux's RLIMIT_NPROC")
@unittest.skipIf(SANITIZE, "a sanitizer's runtime starts threads of its own")
class ThreadLimitTest(unittest.TestCase):
    def start_with_tasks(self, tasks, others):
        """Runs the service as nobody with room for `tasks` tasks of its own; True when it
        started (and then served a hold and stopped), False when it failed at start-up."""
        # subprocess calls preexec_fn after the change of user, so the limit is nobody's;
        # the service is the same process once setpriv has run it.
        limit = others + tasks
        with Service(expect_listening=False, user=(NOBODY, NOBODY),
                     preexec=lambda: resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))) as svc:
            deadline = time.monotonic() + WAIT_TIMEOUT
            while STARTED not in svc.lines() and svc.returncode is None:
                if time.monotonic() >= deadline:
                    self.fail(f"neither started nor exited within {WAIT_TIMEOUT:g} s; "
                              f"stdout {svc.raw_stdout()!r}, stderr {svc.stderr()!r}")
                time.sleep(0.01)
            if STARTED in svc.lines():
                # Every thread is there: a hold ends on a pool thread's timer.
                self.assertEqual(svc.exchange(b"0,100,100,20,0"),
                                 [CONNECTED, task_line(0, 100, 100, 20, 0), DISCONNECTED])
                self.assertEqual(levels(wait_for_writes(svc, 0, 2), 0), [(100, 100), (0, 0)])
                self.assertEqual(svc.stop(), 0)
                self.assertEqual(svc.stderr(), b"")
                return True
            self.assertEqual(svc.wait_exit(), 1)
            self.assertEqual(svc.stderr().decode(ENCODING, "replace"), THREAD_FAILURE + "\r\n")
            self.assertEqual(svc.raw_stdout(), b"")
            return False

    def test_a_thread_that_cannot_start_fails_the_start_up(self):
        if os.geteuid() != 0:
            self.skipTest("only root can run the service as another user")
        outcomes = {}
        for tasks in range(2, MOST_TASKS + 1):
            others = tasks_of(NOBODY)
            with self.subTest(tasks=tasks):
                outcomes[tasks] = self.start_with_tasks(tasks, others)
            after = tasks_of(NOBODY)
            if after != others:
                self.skipTest(f"tasks of uid {NOBODY} came or went while the service ran "
                              f"({others} before, {after} after): the limit was not the one meant")
            if outcomes.get(tasks):
                break
        started = [tasks for tasks, outcome in outcomes.items() if outcome]
        self.assertTrue(started, f"no start with up to {MOST_TASKS} tasks: {outcomes}")
        # The loop ends at the first start, so every failure was with fewer tasks.
        failed = [tasks for tasks, outcome in outcomes.items() if outcome is False]
        self.assertTrue(failed, f"started with {started[0]} tasks and none failed with the report: {outcomes}")


@unittest.skipIf(IS_WINDOWS, "the flag is set on the inherited descriptor with fcntl")
class NonBlockingOutputTest(unittest.TestCase):
    SENT = 300

    def test_full_non_blocking_output_is_waited_for_and_loses_nothing(self):
        with Service(paused_output=True, preexec=make_standard_output_non_blocking) as svc:
            with open(f"/proc/{svc.proc.pid}/fdinfo/1", encoding="ascii") as info:
                flags = int(re.search(r"^flags:\s*([0-7]+)$", info.read(), re.M).group(1), 8)
            self.assertTrue(flags & os.O_NONBLOCK, "the service's standard output is blocking")

            # Some 30 KiB of lines into the 4 KiB pipe, which stays full. Each message is sent
            # once the last one's motor writes are in, so that each read is one message.
            sock = svc.connect()
            self.addCleanup(sock.close)
            for n in range(1, self.SENT + 1):
                svc.send(sock, f"0,{n},{n},300,0|1,{n},{n},300,0")
                wait_for_write(svc, 1, n)
            for k in (0, 1):  # the last holds end: their timers ran too
                wait_for_write(svc, k, 0)
            self.assertIsNone(svc.returncode)
            self.assertEqual(svc.lines(), [STARTED])

            svc.resume_output()
            sock.close()
            svc.wait_for_line(DISCONNECTED)
            self.assertEqual(svc.exchange(b""), [CONNECTED, DISCONNECTED])
            self.assertEqual(svc.stop(), 0)
            self.assertEqual(svc.stderr(), b"")

            # Every line whole, once, in order. A cancelled hold makes no zero write, so the
            # record says how many were cancelled.
            lines = svc.lines()
            self.assertTrue(svc.raw_stdout().endswith(b"\r\n"))
            self.assertEqual(lines[:2], [STARTED, CONNECTED])
            self.assertEqual(lines[-5:], [DISCONNECTED, CONNECTED, DISCONNECTED, CONNECTED, STOPPING])
            body = lines[2:-5]
            self.assertEqual([line for line in body if line != CANCELLED],
                             [task_line(k, n, n, 300, 0) for n in range(1, self.SENT + 1) for k in (0, 1)])
            writes = svc.writes()
            cancelled = sum(len(levels(writes, k)) - 2 * levels(writes, k).count((0, 0)) for k in (0, 1))
            self.assertEqual(body.count(CANCELLED), cancelled)


if __name__ == "__main__":
    unittest.main()
