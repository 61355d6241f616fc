"""What the service does while something around it stalls: a standard output that takes
nothing, driver calls that hang, an accept that keeps failing. The motors keep their timing and
the connection loop goes on; what stalled holds up only itself.
"""

import os
import resource
import time
import unittest

from harness import (CANCELLED, CONNECTED, DISCONNECTED, IS_WINDOWS, SANITIZE, STARTED, WAIT_TIMEOUT,
                     Service, levels, task_line, wait_for_writes)

# Longer than any wait of these tests: whatever has to wait for a hung call never comes.
HANG_MS = 120_000


def last_hold(writes, user_index):
    """(stamp of the last non-zero write, stamp of the zero write after it) for one
    controller, or None while that zero write has not come."""
    mine = [w for w in writes if w.user_index == user_index]
    starts = [i for i, w in enumerate(mine) if (w.left, w.right) != (0, 0)]
    if not starts or starts[-1] + 1 >= len(mine):
        return None
    start = mine[starts[-1]]
    return start.time_us, mine[starts[-1] + 1].time_us


class PausedOutputTest(unittest.TestCase):
    def test_holds_end_on_time_while_standard_output_takes_nothing(self):
        # A 4 KiB pipe that is not read fills within the first few dozen lines.
        with Service(paused_output=True) as svc:
            sock = svc.connect()
            sent = 100
            for n in range(1, sent + 1):
                svc.send(sock, f"0,{n},{n},300,0|1,{n},{n},300,0")
                time.sleep(0.01)
            # Each controller's last hold ends with its zero write, with the output still
            # paused: a console that takes nothing holds up no timer.
            deadline = time.monotonic() + WAIT_TIMEOUT
            while True:
                writes = svc.writes()
                ends = [last_hold(writes, k) for k in (0, 1)]
                if all(ends) and all(levels(writes, k)[-1] == (0, 0) for k in (0, 1)):
                    break
                self.assertLess(time.monotonic(), deadline,
                                f"the holds did not end while the output was paused: {ends}")
                time.sleep(0.02)
            for start_us, end_us in ends:
                self.assertGreaterEqual(end_us - start_us, 300_000)
            self.assertEqual(svc.lines(), [STARTED])

            # Once the pipe drains, every line is there, whole, in its writer's order.
            svc.resume_output()
            sock.close()
            svc.wait_for_line(DISCONNECTED)
            self.assertEqual(svc.exchange(b""), [CONNECTED, DISCONNECTED])
            lines = svc.lines()
            self.assertTrue(svc.raw_stdout().endswith(b"\r\n"))
            holds = {task_line(k, n, n, 300, 0): (k, n) for k in (0, 1) for n in range(1, sent + 1)}
            self.assertEqual([line for line in lines
                              if line not in holds and line not in (STARTED, CONNECTED, DISCONNECTED, CANCELLED)],
                             [])
            self.assertEqual(lines[:2], [STARTED, CONNECTED])
            tasks = [holds[line] for line in lines if line in holds]
            # Every hold printed its line once, in the order sent, and all but the last of
            # each controller were cancelled.
            for k in (0, 1):
                mine = [n for owner, n in tasks if owner == k]
                self.assertEqual(mine, sorted(set(mine)))
            self.assertEqual(lines.count(CANCELLED), len(tasks) - 2)


class HangingDriverTest(unittest.TestCase):
    def test_hung_driver_calls_hold_up_neither_the_loop_nor_other_timers(self):
        env = {"FAKE_XINPUT_HANG": "0,1", "FAKE_XINPUT_HANG_MS": str(HANG_MS)}
        with Service(env=env) as svc:
            sock = svc.connect()
            # The first write of each returns; the zero write after 20 ms hangs, in each slot.
            svc.send(sock, b"0,100,100,20,0|1,100,100,20,0")
            wait_for_writes(svc, 0, 2)
            wait_for_writes(svc, 1, 2)
            # A stop of another controller, from the loop.
            svc.send(sock, b"2,0,0,0,0")
            wait_for_writes(svc, 2, 1)
            # A new hold in each slot: they end on time, on threads that no hung call holds.
            svc.send(sock, b"3,500,500,300,0|4,600,600,300,0")
            wait_for_writes(svc, 3, 2)
            writes = wait_for_writes(svc, 4, 2)
            for k, level in ((3, 500), (4, 600)):
                self.assertEqual(levels(writes, k), [(level, level), (0, 0)])
                start_us, end_us = last_hold(writes, k)
                self.assertGreaterEqual(end_us - start_us, 300_000)
            # And the next client is served.
            sock.close()
            svc.wait_for_line(DISCONNECTED)
            self.assertEqual(svc.exchange(b"5,0,0,0,0"), [CONNECTED, DISCONNECTED])
            wait_for_writes(svc, 5, 1)
            self.assertEqual(levels(svc.writes(), 0), [(100, 100), (0, 0)])


@unittest.skipIf(IS_WINDOWS, "the descriptor limit is set through Linux's prlimit")
@unittest.skipIf("undefined" in SANITIZE,
                 "UBSan's type check opens a pipe of its own, and without a free descriptor "
                 "it reports every virtual call as one on an invalid object")
class NoFreeDescriptorTest(unittest.TestCase):
    FAILURE = "kestravel::SocketError (24): Too many open files"

    @staticmethod
    def limit_to_open(pid):
        """Leaves the service no free descriptor; returns its former limits."""
        open_fds = {int(name) for name in os.listdir(f"/proc/{pid}/fd")}
        lowest_free = min(set(range(len(open_fds) + 1)) - open_fds)
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free, hard))
        return soft, hard

    def test_first_effect_of_a_run_ends_without_a_free_descriptor(self):
        # What the effects need in order to wait was made at start-up, not with their first wait.
        with Service() as svc:
            with svc.connect() as sock:
                svc.send(sock, b"0,0,0,0,0")  # loads the controller library, which takes a descriptor
                wait_for_writes(svc, 0, 1)
                limits = self.limit_to_open(svc.proc.pid)
                svc.send(sock, b"0,30000,30000,200,0")
                writes = wait_for_writes(svc, 0, 3)
                resource.prlimit(svc.proc.pid, resource.RLIMIT_NOFILE, limits)
            self.assertEqual(levels(writes, 0), [(0, 0), (30000, 30000), (0, 0)])
            self.assertGreaterEqual(writes[2].time_us - writes[1].time_us, 200_000)
            svc.wait_for_line(DISCONNECTED)
            self.assertEqual(svc.lines(), [STARTED, CONNECTED, task_line(0, 30000, 30000, 200, 0), DISCONNECTED])

    def test_failing_accept_backs_off_and_recovers(self):
        with Service() as svc:
            pid = svc.proc.pid
            # No descriptor is left for the accepted connection.
            soft, hard = self.limit_to_open(pid)
            with svc.connect() as sock:
                svc.wait_for_line(self.FAILURE)
                time.sleep(2.0)
                failures = svc.lines().count(self.FAILURE)
                # The pause doubles from a few milliseconds to a second: about ten lines in
                # two seconds, where a loop without it prints hundreds of thousands.
                self.assertLessEqual(failures, 20)
                self.assertNotIn(CONNECTED, svc.lines())

                resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
                svc.wait_for_line(CONNECTED)
                svc.send(sock, b"0,1,1,1000,3")
                svc.wait_for_line(task_line(0, 1, 1, 1000, 3))
            svc.wait_for_line(DISCONNECTED)
            lines = svc.lines()
            self.assertEqual(set(lines), {STARTED, self.FAILURE, CONNECTED, task_line(0, 1, 1, 1000, 3),
                                          DISCONNECTED})


if __name__ == "__main__":
    unittest.main()
