"""A command that replaces the running effect of its slot, at any moment: the replaced effect's
motor writes reach the driver before the new effect's first write or not at all, so the
controller is left at the level last asked for, and the replaced effect's closing line comes
after the new command's task line.

The stand-in can make chosen calls apply their levels only as they return (FAKE_XINPUT_LATE),
as a driver does: the record then shows the order in which the levels were applied.
"""

import random
import time
import unittest

from harness import (CANCELLED, CONNECTED, DISCONNECTED, IS_WINDOWS, SETTLE, STARTED, WAIT_TIMEOUT,
                     Service, levels, task_line, wait_for_writes)

TASK_PREFIX = task_line(0, 0, 0, 0, 0).split("0")[0]


def command(user_index, left, right, duration, mode):
    return f"{user_index},{left},{right},{duration},{mode}"


def wait_for(predicate, what, svc, timeout=WAIT_TIMEOUT):
    """Waits until predicate() is true; fails after `timeout` or once the service has exited."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline or svc.returncode is not None:
            raise AssertionError(f"waited for {what}: lines {svc.lines()!r}, status {svc.returncode}")
        time.sleep(0.0005)


class WriteInTheDriverTest(unittest.TestCase):
    # How long the chosen call keeps its levels in the driver: far longer than the replacing
    # command takes to arrive.
    LATE_MS = 500
    HOLD = (7, 7, -1, 0)

    def test_a_write_in_the_driver_lands_before_the_replacing_write(self):
        # (effect on controller 0; its first write; its second, which is in the driver when the
        # replacing hold comes; whether the effect still runs then, so that it is cancelled; the
        # late calls)
        cases = [
            # A long linear fall at its second step: 60000 less a step of 9.
            ((60000, 60000, 100000, 1), (60000, 60000), (59991, 59991), True, "0:2"),
            # A timed hold's zero write, its last act: nothing is left to cancel.
            ((40000, 40000, 20, 0), (40000, 40000), (0, 0), False, "0:2"),
            # The same fall, and the hold's write stays in the driver too: the fall finds the
            # cancellation at its next wait while the hold's task line is still to come.
            ((60000, 60000, 100000, 1), (60000, 60000), (59991, 59991), True, "0:2,0:3"),
        ]
        for effect, first, in_driver, cancelled, late in cases:
            env = {"FAKE_XINPUT_LATE": late, "FAKE_XINPUT_LATE_MS": str(self.LATE_MS)}
            with self.subTest(effect=effect, late=late), Service(env=env) as svc:
                expected = [STARTED, CONNECTED, task_line(0, *effect), task_line(0, *self.HOLD)]
                expected += [CANCELLED] if cancelled else []
                with svc.connect() as sock:
                    svc.send(sock, command(0, *effect))
                    wait_for(lambda: svc.entered(0), "the second write in the driver", svc)
                    svc.send(sock, command(0, *self.HOLD))
                    wait_for_writes(svc, 0, 3, WAIT_TIMEOUT + 2 * self.LATE_MS / 1000)
                    svc.wait_until(lambda lines: len(lines) >= len(expected), what=f"{expected!r}")
                svc.wait_for_line(DISCONNECTED)
                time.sleep(SETTLE)
                self.assertEqual(levels(svc.writes(), 0), [first, in_driver, (7, 7)])
                self.assertEqual(svc.lines(), expected + [DISCONNECTED])


class WaitAtTheGateTest(unittest.TestCase):
    """A step that its timer has woken is past its wait, where a cancellation request reaches it
    no more. While another write to its controller is in the driver it waits at the gate, and
    when its effect is replaced meanwhile it makes no write once it passes.

    Two falls on controller 0, one in each slot: the first's first step is held in the driver,
    and the second's, due a few milliseconds later, waits behind it. A hold on controller 1, in
    the second slot, replaces the second fall then; its own write goes out at once."""

    LATE_MS = 1000
    # Long enough for the second fall's step, due 16 ms after its first write, to have woken.
    GATE_WAIT = 0.25 if IS_WINDOWS else 0.1
    ATTEMPTS = 3
    # Over 100 s the right motor's step is 0: every write of a fall carries its tag.
    FIRST, SECOND = (0, 60000, 1, 100000, 1), (0, 60000, 2, 100000, 1)
    REPLACEMENT = (1, 9, 9, -1, 0)

    def test_a_step_waiting_at_the_gate_makes_no_write_once_replaced(self):
        env = {"FAKE_XINPUT_LATE": "0:3", "FAKE_XINPUT_LATE_MS": str(self.LATE_MS)}
        missed = []
        for _ in range(self.ATTEMPTS):
            with Service(env=env) as svc:
                why = self.replace_at_the_gate(svc)
                if why is None:
                    return
                missed.append(why)
        self.fail(f"the moment was missed in every attempt: {missed}")

    def replace_at_the_gate(self, svc):
        """Checks the outcome once the moment is met; otherwise says how it was missed."""
        with svc.connect() as sock:
            svc.send(sock, command(*self.FIRST))
            wait_for_writes(svc, 0, 1)
            # The first fall's first step is due 16 ms after its first write.
            svc.send(sock, "|" + command(*self.SECOND))
            wait_for(lambda: svc.entered(0), "the first step in the driver", svc)
            before = levels(svc.writes(), 0)
            held = svc.entered(0)
            if before != [(60000, 1), (60000, 2)] or held != [(59991, 1)]:
                return f"in the driver {held}, after the writes {before}"
            time.sleep(self.GATE_WAIT)
            svc.send(sock, "|" + command(*self.REPLACEMENT))
            wait_for_writes(svc, 1, 1)
            on_0 = levels(svc.writes(), 0)
            if (59991, 1) in on_0:
                return "the held call returned before the replacement's write"
            self.assertEqual(on_0, before, "a write to controller 0 while another was in the driver")
            # The held call returns; the first fall steps on.
            wait_for_writes(svc, 0, 6, WAIT_TIMEOUT + self.LATE_MS / 1000)
            svc.wait_for_line(CANCELLED)
        svc.wait_for_line(DISCONNECTED)
        time.sleep(SETTLE)
        writes = svc.writes()
        on_0 = levels(writes, 0)
        self.assertEqual(on_0[:3], [(60000, 1), (60000, 2), (59991, 1)])
        # After the held step only the first fall writes: the second's tag is 2.
        self.assertEqual([write for write in on_0[2:] if write[1] != 1], [], "the replaced fall wrote")
        self.assertEqual(levels(writes, 1), [(9, 9)])
        self.assertEqual(svc.lines(), [STARTED, CONNECTED] + [task_line(*c) for c in (
            self.FIRST, self.SECOND, self.REPLACEMENT)] + [CANCELLED, DISCONNECTED])
        return None


class ReplacementStressTest(unittest.TestCase):
    # Each round replaces four effects: a fall and a hold in each slot.
    ROUNDS = 1000
    # Every call stays a while in the driver, from none to 2 ms, so that a replacement often
    # finds a step's write there, or a step waiting for the replacing write to leave, and a write
    # that entered the driver first may leave it last.
    DRIVER_MS = "0-2"
    FALL_LEFT, HOLD_LEFT = 60000, 7

    @staticmethod
    def fall(slot, tag):
        # Over 100 s the right motor's step is 0: every write of the fall carries its tag.
        return (slot, ReplacementStressTest.FALL_LEFT, tag, 100000, 1)

    @staticmethod
    def hold(slot, tag):
        return (slot, ReplacementStressTest.HOLD_LEFT, tag, -1, 0)

    def test_replacements_at_random_moments(self):
        seed = random.randrange(1 << 32)
        rng = random.Random(seed)
        env = {"FAKE_XINPUT_LATE": "0:*,1:*", "FAKE_XINPUT_LATE_MS": self.DRIVER_MS}
        # Controller k gets the commands of slot k, tagged in the order sent: fall r carries
        # 2r + 2, hold r 2r + 3 (all below 6250, where the fall's right step stays 0).
        commands = [make(k, tag) for r in range(self.ROUNDS) for make, tag in
                    ((self.fall, 2 * r + 2), (self.hold, 2 * r + 3)) for k in (0, 1)]
        with Service(env=env) as svc:
            with svc.connect() as sock:
                tasks = 0
                seen = 0
                for first in range(0, len(commands), 2):
                    message = "|".join(command(*c) for c in commands[first:first + 2])
                    sent = time.monotonic()
                    svc.send(sock, message)

                    # Read by itself: its two task lines are out before the next message goes.
                    def taken():
                        nonlocal tasks, seen
                        new = svc.lines(seen)
                        seen += len(new)
                        tasks += sum(line.startswith(TASK_PREFIX) for line in new)
                        return tasks >= first + 2
                    wait_for(taken, f"the task lines of {message!r} (seed {seed})", svc)
                    if commands[first][4] == 1:
                        # A fall: replaced 16 to 32 ms after it was sent, about its second step.
                        time.sleep(max(0.0, sent + rng.uniform(0.016, 0.032) - time.monotonic()))
            svc.wait_for_line(DISCONNECTED)
            # Every replaced effect was still running: each prints one closing line.
            replaced = len(commands) - 2
            svc.wait_until(lambda lines: lines.count(CANCELLED) >= replaced, what=f"{replaced} closing lines")
            time.sleep(SETTLE)
            lines, writes = svc.lines(), svc.writes()

        self.assertEqual(lines[:2], [STARTED, CONNECTED])
        # The last message's closing lines may still be on their way when the connection ends.
        end = lines.index(DISCONNECTED)
        self.assertEqual([line for line in lines[end + 1:] if line != CANCELLED], [])
        body = lines[2:end] + lines[end + 1:]
        self.assertEqual([line for line in body if line != CANCELLED], [task_line(*c) for c in commands])
        self.assertEqual(body.count(CANCELLED), replaced)
        # A closing line comes only once the command that replaced its effect has printed its
        # task line: never more than the replacements printed so far.
        printed = [0, 0]
        early = []
        for index, line in enumerate(body):
            if line != CANCELLED:
                printed[int(line[len(TASK_PREFIX)])] += 1
            elif body[:index + 1].count(CANCELLED) > sum(max(0, n - 1) for n in printed):
                early.append(index)
        with self.subTest("closing lines"):
            self.assertEqual(early, [], f"closing lines before their task lines, at these places (seed {seed})")

        for k in (0, 1):
            with self.subTest(controller=k):
                tags = [right for _, right in levels(writes, k)]
                late = [(i, a, b) for i, (a, b) in enumerate(zip(tags, tags[1:])) if b < a]
                self.assertEqual(late, [], f"a replaced effect's write after its replacement's: (index, tag, "
                                           f"then an earlier tag) (seed {seed})")
                self.assertEqual(set(tags), {c[2] for c in commands if c[0] == k})
                self.assertEqual(levels(writes, k)[-1], (self.HOLD_LEFT, commands[-2 + k][2]))


if __name__ == "__main__":
    unittest.main()
