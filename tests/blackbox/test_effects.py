"""The three effects end to end: the levels each one writes and their spacing, the slots that
cancel them, and what a refused length or a mode without an effect does.

Every motor write is read back from the stand-in's record. A slot's cancelled effect prints
its "取消原任务" after the task line of the command that cancelled it, in no fixed order with
the lines that follow, so the tests count those lines apart from the others.
"""

import time
import unittest

from harness import (CANCELLED, CONNECTED, DISCONNECTED, SETTLE, STARTED, STOPPING, WAIT_TIMEOUT,
                     Service, levels, task_line, wait_for_writes)

REFUSED_LENGTH = ("kestravel::ArgumentOutOfRangeError: The value needs to be either -1 (signifying "
                  "an infinite timeout), 0 or a positive integer. (Parameter 'millisecondsDelay')")

# A long linear fall that keeps writing for about a second: left falls by 16 per step, right
# (step 0) stays at 10; 63 level writes, then the zero write.
LONG_FALL = (1000, 10, 1000, 1)
LONG_FALL_LEVELS = [(1000 - 16 * k, 10) for k in range(63)] + [(0, 0)]

# The shortest spacing accepted between two writes of one 16 ms step. Loose on purpose: the
# test is for a wait being made at all, not for the timer's precision.
STEP_FLOOR_US = 12_000


def command(user_index, left, right, duration, mode):
    return f"{user_index},{left},{right},{duration},{mode}"


def of(writes, user_index):
    return [w for w in writes if w.user_index == user_index]


def cancel_count(svc):
    return svc.lines().count(CANCELLED)


def without_cancels(lines):
    return [line for line in lines if line != CANCELLED]


def exchange_noting_writes(svc, message, line):
    """svc.exchange(message), which also returns the writes already recorded by the time `line`
    was printed on that connection."""
    before = len(svc.lines())
    sock = svc.connect()
    try:
        start = svc.wait_for_line(CONNECTED, start=before)
        svc.send(sock, message)
        at = svc.wait_for_line(line, start=start)
        writes = svc.writes()
    finally:
        sock.close()
    end = svc.wait_for_line(DISCONNECTED, start=at)
    return svc.lines()[start:end + 1], writes


class EffectTestCase(unittest.TestCase):
    def start_service(self):
        return self.enterContext(Service())

    def assertCancelLines(self, svc, count):
        """Exactly `count` cancel lines in all, also once the service has had time to print more."""
        if count:
            svc.wait_until(lambda lines: lines.count(CANCELLED) >= count,
                           what=f"{count} cancel line(s)")
        time.sleep(SETTLE)
        self.assertEqual(cancel_count(svc), count, svc.lines())

    def assertStopsCleanly(self, svc):
        self.assertEqual(svc.stop(), 0)
        self.assertEqual(svc.stderr(), b"")

    def assertCancelledPrefix(self, svc, user_index, expected, cancelled_at_us):
        """The controller got a prefix of `expected` (so no zero write) and, after the cancel
        at `cancelled_at_us`, at most the one write of a step that was already past its wait."""
        writes = svc.writes()
        got = levels(writes, user_index)
        self.assertEqual(got, expected[:len(got)])
        self.assertLess(len(got), len(expected), "the effect made its zero write")
        late = [w for w in of(writes, user_index) if w.time_us > cancelled_at_us]
        self.assertLessEqual(len(late), 1, late)


class SequenceTest(EffectTestCase):
    def test_level_sequences(self):
        # (levels and duration, mode, writes in order, least spacing between two writes)
        cases = [
            ((40000, 20000, 1000), 0, [(40000, 20000), (0, 0)], 950_000),
            ((65535, 0, 100), 0, [(65535, 0), (0, 0)], 95_000),
            ((40000, 20000, 100), 1,
             [(40000, 20000), (33600, 16800), (27200, 13600), (20800, 10400), (14400, 7200),
              (8000, 4000), (1600, 800), (0, 0)], STEP_FLOOR_US),
            ((1000, 500, 33), 1, [(1000, 500), (516, 258), (32, 16), (0, 0)], STEP_FLOOR_US),
            ((1000, 500, 32), 1, [(1000, 500), (500, 250), (0, 0)], STEP_FLOOR_US),
            ((1000, 500, 17), 1, [(1000, 500), (59, 30), (0, 0)], STEP_FLOOR_US),
            ((1000, 500, 16), 1, [(1000, 500), (0, 0)], STEP_FLOOR_US),
            ((1000, 500, 1), 1, [(1000, 500), (0, 0)], STEP_FLOOR_US),
            ((960, 480, 320), 1, [(960 - 48 * k, 480 - 24 * k) for k in range(20)] + [(0, 0)],
             STEP_FLOOR_US),
            # A level of 0 stays 0 while the other motor falls.
            ((0, 1000, 40), 1, [(0, 1000), (0, 600), (0, 200), (0, 0)], STEP_FLOOR_US),
            (LONG_FALL[:3], 1, LONG_FALL_LEVELS, STEP_FLOOR_US),
            ((40000, 20000, 100), 2,
             [(40000, 20000), (34085, 17042), (24750, 12375), (15314, 7657), (8074, 4037),
              (3627, 1813), (1388, 694), (0, 0)], STEP_FLOOR_US),
            ((960, 480, 320), 2,
             [(960, 480), (913, 456), (826, 412), (710, 354), (581, 289), (452, 225), (334, 166),
              (235, 116), (157, 77), (100, 49), (60, 29), (34, 16), (18, 8), (9, 4), (4, 1),
              (1, 0)] + [(0, 0)] * 5, STEP_FLOOR_US),
            ((40000, 20000, 32), 2, [(40000, 20000), (24261, 12130), (0, 0)], STEP_FLOOR_US),
            ((40000, 20000, 17), 2, [(40000, 20000), (15606, 7803), (0, 0)], STEP_FLOOR_US),
            ((40000, 20000, 16), 2, [(40000, 20000), (0, 0)], STEP_FLOOR_US),
            ((1, 1, 17), 2, [(1, 1), (0, 0), (0, 0)], STEP_FLOOR_US),
            # Below -1 the falls make one step and stop.
            ((1000, 500, -2), 1, [(1000, 500), (0, 0)], STEP_FLOOR_US),
            ((1000, 500, -2147483648), 1, [(1000, 500), (0, 0)], STEP_FLOOR_US),
            ((40000, 20000, -2), 2, [(40000, 20000), (0, 0)], STEP_FLOOR_US),
            ((40000, 20000, -2147483648), 2, [(40000, 20000), (0, 0)], STEP_FLOOR_US),
        ]
        svc = self.start_service()
        expected_lines = [STARTED]
        # One controller per case, all from part 1; each case ends before the next starts, so
        # replacing the slot's finished effect cancels nothing.
        for user_index, ((left, right, duration), mode, expected, spacing) in enumerate(cases):
            with self.subTest(levels=(left, right, duration), mode=mode):
                task = task_line(user_index, left, right, duration, mode)
                expected_lines += [CONNECTED, task, DISCONNECTED]
                lines, at_task = exchange_noting_writes(
                    svc, command(user_index, left, right, duration, mode), task)
                self.assertEqual(lines, [CONNECTED, task, DISCONNECTED])
                # The first write is made before the task line is printed.
                self.assertEqual(levels(at_task, user_index)[:1], expected[:1])
                nominal = max(duration, 16) if mode == 0 else 16 * len(expected)
                writes = of(wait_for_writes(svc, user_index, len(expected),
                                            WAIT_TIMEOUT + 4 * nominal / 1000), user_index)
                self.assertEqual([(w.left, w.right) for w in writes], expected)
                gaps = [b.time_us - a.time_us for a, b in zip(writes, writes[1:])]
                self.assertGreaterEqual(min(gaps), spacing, gaps)
                self.assertTrue(all(w.result == 0 for w in writes))
        time.sleep(SETTLE)
        writes = svc.writes()
        for user_index, (_, _, expected, _) in enumerate(cases):
            self.assertEqual(levels(writes, user_index), expected, f"controller {user_index}")
        self.assertEqual(len(writes), sum(len(case[2]) for case in cases))
        self.assertEqual(svc.lines(), expected_lines)
        self.assertStopsCleanly(svc)


class HoldUntilCancelledTest(EffectTestCase):
    def test_minus_one_holds_across_connections_until_its_slot_is_reused(self):
        # For the falls, -1 hands over to the hold: one level write, one cancel line in all.
        # The slot is either fresh or had an effect that ran to its end before the hold.
        for mode in (0, 1, 2):
            for ended_before in (False, True):
                with self.subTest(mode=mode, ended_before=ended_before), Service() as svc:
                    self.check_hold_until_cancelled(svc, mode, ended_before)

    def check_hold_until_cancelled(self, svc, mode, ended_before):
        expected_lines = [STARTED]
        if ended_before:
            earlier = task_line(2, 1, 1, 50, 0)
            self.assertEqual(svc.exchange(command(2, 1, 1, 50, 0)),
                             [CONNECTED, earlier, DISCONNECTED])
            wait_for_writes(svc, 2, 2)
            expected_lines += [CONNECTED, earlier, DISCONNECTED]
        hold = task_line(0, 40000, 20000, -1, mode)
        lines, at_task = exchange_noting_writes(svc, command(0, 40000, 20000, -1, mode), hold)
        self.assertEqual(lines, [CONNECTED, hold, DISCONNECTED])
        self.assertEqual(levels(at_task, 0), [(40000, 20000)])
        # Held past the end of its connection: no zero write, no cancel.
        time.sleep(SETTLE)
        self.assertEqual(levels(svc.writes(), 0), [(40000, 20000)])
        self.assertNotIn(CANCELLED, svc.lines())

        # The same position on a later connection, for another controller.
        self.assertEqual(without_cancels(svc.exchange(command(1, 100, 100, 50, 0))),
                         [CONNECTED, task_line(1, 100, 100, 50, 0), DISCONNECTED])
        wait_for_writes(svc, 1, 2)
        self.assertCancelLines(svc, 1)
        writes = svc.writes()
        self.assertEqual(levels(writes, 0), [(40000, 20000)])
        self.assertEqual(levels(writes, 1), [(100, 100), (0, 0)])
        self.assertEqual(without_cancels(svc.lines()), expected_lines + [
            CONNECTED, hold, DISCONNECTED, CONNECTED, task_line(1, 100, 100, 50, 0), DISCONNECTED])
        self.assertStopsCleanly(svc)


class CancellationTest(EffectTestCase):
    def test_cancel_during_a_wait(self):
        # (effect on controller 0, its writes, writes made before the cancel, its nominal
        # length in seconds). The cancel has to end the pending wait itself: an effect that
        # only noticed it once the wait was over would still make its next write.
        cases = [
            (LONG_FALL, LONG_FALL_LEVELS, 4, 1.0),
            ((40000, 20000, 1500, 0), [(40000, 20000), (0, 0)], 1, 1.5),
        ]
        for effect, expected, before, length in cases:
            with self.subTest(effect=effect), Service() as svc:
                svc.exchange(command(0, *effect))
                started = time.monotonic()
                wait_for_writes(svc, 0, before)
                lines = svc.exchange(command(1, 7, 7, -1, 0))
                self.assertEqual(without_cancels(lines),
                                 [CONNECTED, task_line(1, 7, 7, -1, 0), DISCONNECTED])
                self.assertCancelLines(svc, 1)
                # Well past the end the effect would have had.
                time.sleep(max(0.0, started + length + SETTLE - time.monotonic()))
                writes = svc.writes()
                self.assertEqual(levels(writes, 1), [(7, 7)])
                self.assertGreaterEqual(len(of(writes, 0)), before)
                self.assertCancelledPrefix(svc, 0, expected, of(writes, 1)[0].time_us)
                self.assertEqual(cancel_count(svc), 1)
                self.assertStopsCleanly(svc)

    def test_duration_zero_stops_the_motors_but_cancels_nothing(self):
        svc = self.start_service()
        svc.exchange(command(0, *LONG_FALL) + "|" + command(1, 40000, 20000, -1, 0))
        wait_for_writes(svc, 0, 4)
        # Both positions: no line, only the stops.
        self.assertEqual(svc.exchange(command(0, 0, 0, 0, 0) + "|" + command(1, 0, 0, 0, 0)),
                         [CONNECTED, DISCONNECTED])
        wait_for_writes(svc, 0, len(LONG_FALL_LEVELS) + 1, WAIT_TIMEOUT + 4)
        self.assertCancelLines(svc, 0)
        writes = svc.writes()
        # The fall went on after the stop and ran its whole course.
        got = levels(writes, 0)
        stop = got.index((0, 0))
        self.assertGreaterEqual(stop, 4)
        self.assertLess(stop, len(got) - 2, "no level written after the stop")
        self.assertEqual(got[:stop] + got[stop + 1:], LONG_FALL_LEVELS)
        # The hold makes no write of its own after the stop ...
        self.assertEqual(levels(writes, 1), [(40000, 20000), (0, 0)])
        # ... and is still there for its slot's next command to cancel.
        self.assertEqual(without_cancels(svc.exchange("|" + command(2, 1, 1, 30, 0))),
                         [CONNECTED, task_line(2, 1, 1, 30, 0), DISCONNECTED])
        self.assertCancelLines(svc, 1)
        self.assertEqual(levels(svc.writes(), 1), [(40000, 20000), (0, 0)])
        self.assertStopsCleanly(svc)

    def test_each_slot_cancels_only_its_own_effect(self):
        # (message that replaces one slot, controller whose fall it stops, controller whose
        # fall goes on)
        cases = [
            ("|" + command(2, 5, 5, 30, 0), 1, 0),
            (command(2, 5, 5, 30, 0), 0, 1),
        ]
        for message, stopped, running in cases:
            with self.subTest(message=message), Service() as svc:
                svc.exchange(command(0, *LONG_FALL) + "|" + command(1, *LONG_FALL))
                wait_for_writes(svc, stopped, 4)
                self.assertEqual(without_cancels(svc.exchange(message)),
                                 [CONNECTED, task_line(2, 5, 5, 30, 0), DISCONNECTED])
                wait_for_writes(svc, running, len(LONG_FALL_LEVELS), WAIT_TIMEOUT + 4)
                wait_for_writes(svc, 2, 2)
                self.assertCancelLines(svc, 1)
                writes = svc.writes()
                self.assertEqual(levels(writes, running), LONG_FALL_LEVELS)
                self.assertEqual(levels(writes, 2), [(5, 5), (0, 0)])
                self.assertCancelledPrefix(svc, stopped, LONG_FALL_LEVELS, of(writes, 2)[0].time_us)
                # Replacing the ended fall of the other slot prints nothing.
                other = "" if message.startswith("|") else "|"
                svc.exchange(other + command(3, 9, 9, 30, 0))
                wait_for_writes(svc, 3, 2)
                self.assertCancelLines(svc, 1)
                self.assertStopsCleanly(svc)

    def test_mode_without_effect_cancels_and_starts_nothing(self):
        svc = self.start_service()
        svc.exchange(command(0, 40000, 20000, -1, 0))
        # Mode 3 takes the slot: the hold is cancelled, nothing runs, nothing is written.
        self.assertEqual(without_cancels(svc.exchange(command(5, 100, 100, 500, 3))),
                         [CONNECTED, task_line(5, 100, 100, 500, 3), DISCONNECTED])
        self.assertCancelLines(svc, 1)
        # The source it stored belongs to no effect: replacing it prints no cancel line. A
        # length that a hold would refuse is nothing to a mode without an effect.
        self.assertEqual(svc.exchange(command(6, 1, 1, -5, 255)),
                         [CONNECTED, task_line(6, 1, 1, -5, 255), DISCONNECTED])
        self.assertEqual(svc.exchange(command(7, 1, 1, 30, 0)),
                         [CONNECTED, task_line(7, 1, 1, 30, 0), DISCONNECTED])
        wait_for_writes(svc, 7, 2)
        self.assertCancelLines(svc, 1)
        writes = svc.writes()
        self.assertEqual(levels(writes, 0), [(40000, 20000)])
        self.assertEqual(levels(writes, 7), [(1, 1), (0, 0)])
        self.assertEqual(len(writes), 3)
        self.assertStopsCleanly(svc)


class RefusedHoldTest(EffectTestCase):
    def test_hold_below_minus_one_is_refused_after_its_level_write(self):
        svc = self.start_service()
        for user_index, duration in enumerate((-5, -2147483648)):
            with self.subTest(duration=duration):
                task = task_line(user_index, 100, 100, duration, 0)
                lines, at_task = exchange_noting_writes(
                    svc, command(user_index, 100, 100, duration, 0), task)
                # The failure comes before the task line; the connection goes on.
                self.assertEqual(lines, [CONNECTED, REFUSED_LENGTH, task, DISCONNECTED])
                self.assertEqual(levels(at_task, user_index), [(100, 100)])
        # The refused hold has ended: its slot's next command cancels nothing.
        svc.exchange(command(9, 1, 1, 30, 0))
        wait_for_writes(svc, 9, 2)
        self.assertCancelLines(svc, 0)
        writes = svc.writes()
        # The motors keep the level: no zero write.
        self.assertEqual(levels(writes, 0), [(100, 100)])
        self.assertEqual(levels(writes, 1), [(100, 100)])
        self.assertEqual(len(writes), 4)
        self.assertStopsCleanly(svc)


class StopTest(EffectTestCase):
    def test_stop_leaves_running_effects_alone(self):
        svc = self.start_service()
        svc.exchange(command(0, *LONG_FALL) + "|" + command(1, 3000, 1000, -1, 0))
        wait_for_writes(svc, 0, 3)
        self.assertEqual(svc.stop(), 0)
        self.assertEqual(svc.stderr(), b"")
        self.assertEqual(svc.lines(), [
            STARTED, CONNECTED, task_line(0, *LONG_FALL), task_line(1, 3000, 1000, -1, 0),
            DISCONNECTED, CONNECTED, STOPPING])
        # Neither was cancelled or stopped: no zero write.
        writes = svc.writes()
        got = levels(writes, 0)
        self.assertEqual(got, LONG_FALL_LEVELS[:len(got)])
        self.assertLess(len(got), len(LONG_FALL_LEVELS))
        self.assertEqual(levels(writes, 1), [(3000, 1000)])


if __name__ == "__main__":
    unittest.main()
