"""The controller library: which one is loaded and when, what a missing library or entry point
does to effects and to stops, and controllers that are not connected.

The stand-in records a "load" line when it is loaded, so a library that the service tries and
loads shows up in loads() even when the service then rejects it.
"""

import contextlib
import os
import shutil
import time
import unittest

from harness import (CANCELLED, CONNECTED, DISCONNECTED, IS_WINDOWS, NOT_CONNECTED, SETTLE,
                     STARTED, STOPPING, WAIT_TIMEOUT, WINE_BUILTIN, Service, Write, task_line,
                     wait_for_writes)

TYPE_INITIALIZATION = ("kestravel::TypeInitializationError: A type initializer threw an exception. "
                       "To determine which type, inspect the InnerException's StackTrace property.")
END_OF_INNER = "   --- End of inner exception stack trace ---"
# A failure's text spans three console lines.
NOT_SUPPORTED = [TYPE_INITIALIZATION,
                 " ---> kestravel::PlatformNotSupportedError: XInput is not supported",
                 END_OF_INNER]

FULL_ONLY = {"xinput1_4.dll": "full"}


def missing_entry_point(name):
    return [TYPE_INITIALIZATION,
            f" ---> kestravel::EntryPointNotFoundError: Unable to find an entry point named "
            f"'{name}' in native library.",
            END_OF_INNER]


def command(user_index, left, right, duration, mode):
    return f"{user_index},{left},{right},{duration},{mode}"


def install(svc, variant, load_name):
    """Puts another stand-in beside the running service. Nothing is loaded before the first
    motor write, so it is found as if it had been there from the start."""
    source = os.path.join(os.environ["KESTRAVEL_FAKE_XINPUT_DIR"], f"fake-xinput-{variant}.dll")
    shutil.copy2(source, os.path.join(svc.tmpdir, load_name))


@contextlib.contextmanager
def running(libraries=FULL_ONLY, env=None):
    """The service with the stand-ins `libraries` (load name -> variant; empty for none)."""
    names = list(libraries.items())
    with Service(xinput=(names[0][1], names[0][0]) if names else None, env=env) as svc:
        for load_name, variant in names[1:]:
            install(svc, variant, load_name)
        yield svc


class XInputTestCase(unittest.TestCase):
    def start_service(self, libraries=FULL_ONLY, env=None):
        return self.enterContext(running(libraries, env))

    def assertStopsCleanly(self, svc):
        self.assertEqual(svc.stop(), 0)
        self.assertEqual(svc.stderr(), b"")


class NoLibraryTest(XInputTestCase):
    def test_each_effect_prints_the_failure_before_its_task_line(self):
        svc = self.start_service({})
        cases = [
            (command(0, 100, 100, 1000, 0) + "|" + command(1, 100, 100, -1, 1),
             [*NOT_SUPPORTED, task_line(0, 100, 100, 1000, 0),
              *NOT_SUPPORTED, task_line(1, 100, 100, -1, 1)]),
            (command(2, 1, 1, -1, 2) + "|" + command(3, 1, 1, 50, 1),
             [*NOT_SUPPORTED, task_line(2, 1, 1, -1, 2), *NOT_SUPPORTED, task_line(3, 1, 1, 50, 1)]),
            (command(4, 1, 1, 100, 2), [*NOT_SUPPORTED, task_line(4, 1, 1, 100, 2)]),
            # The level write comes before the length is looked at.
            (command(5, 1, 1, -5, 0), [*NOT_SUPPORTED, task_line(5, 1, 1, -5, 0)]),
            # No write, no failure.
            (command(6, 1, 1, 100, 3), [task_line(6, 1, 1, 100, 3)]),
        ]
        for message, expected in cases:
            with self.subTest(message=message):
                self.assertEqual(svc.exchange(message), [CONNECTED, *expected, DISCONNECTED])
        # The failed effects have ended: replacing them cancels nothing, and nothing else is
        # printed later.
        time.sleep(SETTLE)
        self.assertNotIn(CANCELLED, svc.lines())
        self.assertEqual(svc.lines(), [STARTED] + [line for message, expected in cases
                                                   for line in [CONNECTED, *expected, DISCONNECTED]])
        self.assertStopsCleanly(svc)

    def test_stop_with_duration_zero_fails_the_connection(self):
        svc = self.start_service({})
        # The failure leaves the message: its part 2 is not processed.
        self.assertEqual(svc.exchange(command(0, 0, 0, 0, 0) + "|" + command(1, 1, 1, 1000, 3)),
                         [CONNECTED, *NOT_SUPPORTED, DISCONNECTED])
        # The same failure again, after an effect has met it as well.
        self.assertEqual(svc.exchange(command(2, 1, 1, 1000, 1)),
                         [CONNECTED, *NOT_SUPPORTED, task_line(2, 1, 1, 1000, 1), DISCONNECTED])
        self.assertEqual(svc.exchange(command(3, 1, 1, 0, 9) + "|" + command(4, 1, 1, 0, 0)),
                         [CONNECTED, *NOT_SUPPORTED, DISCONNECTED])
        self.assertStopsCleanly(svc)

    def test_failed_initialisation_is_final(self):
        # Under Wine, native libraries only (the default for no library turns them all off),
        # so that the library installed below could be found by a second attempt.
        env = {"WINEDLLOVERRIDES": "xinput1_4,xinput1_3,xinput9_1_0=n"} if IS_WINDOWS else None
        svc = self.start_service({}, env)
        self.assertEqual(svc.exchange(command(0, 100, 100, 30, 0)),
                         [CONNECTED, *NOT_SUPPORTED, task_line(0, 100, 100, 30, 0), DISCONNECTED])
        install(svc, "full", "xinput1_4.dll")
        # A stop and an effect after the library has appeared: the same failure, no attempt.
        cases = [
            (command(1, 0, 0, 0, 0), [*NOT_SUPPORTED]),
            (command(2, 100, 100, 30, 0), [*NOT_SUPPORTED, task_line(2, 100, 100, 30, 0)]),
        ]
        for message, expected in cases:
            with self.subTest(message=message):
                self.assertEqual(svc.exchange(message), [CONNECTED, *expected, DISCONNECTED])
        time.sleep(SETTLE)
        self.assertEqual(svc.loads(), [])
        self.assertEqual(svc.writes(), [])
        self.assertStopsCleanly(svc)


class LibraryChoiceTest(XInputTestCase):
    def test_missing_entry_point_is_final(self):
        # (libraries present, the entry point missing for the version that loads, the
        # stand-in loaded). The next library is never tried.
        cases = [
            ({"xinput1_4.dll": "no-audio", "xinput1_3.dll": "v1_3"}, "XInputGetAudioDeviceIds",
             "no-audio"),
            # The file name decides the version and with it the entry points looked up.
            ({"xinput1_4.dll": "v1_3", "xinput9_1_0.dll": "v9_1_0"}, "XInputGetAudioDeviceIds",
             "v1_3"),
            ({"xinput1_3.dll": "v9_1_0", "xinput9_1_0.dll": "full"}, "XInputEnable", "v9_1_0"),
        ]
        for libraries, entry_point, loaded in cases:
            with self.subTest(libraries=libraries), running(libraries) as svc:
                failure = missing_entry_point(entry_point)
                self.assertEqual(
                    svc.exchange(command(0, 100, 100, 1000, 0) + "|" + command(1, 1, 1, -1, 1)),
                    [CONNECTED, *failure, task_line(0, 100, 100, 1000, 0),
                     *failure, task_line(1, 1, 1, -1, 1), DISCONNECTED])
                self.assertEqual(svc.exchange(command(0, 0, 0, 0, 0)),
                                 [CONNECTED, *failure, DISCONNECTED])
                self.assertEqual(svc.loads(), [loaded])
                self.assertEqual(svc.writes(), [])
                self.assertStopsCleanly(svc)

    def test_each_library_version_loads_and_works(self):
        # (libraries present, the stand-in that must be used). Tried in the order xinput1_4,
        # xinput1_3, xinput9_1_0; the first that loads is used.
        cases = [
            ({"xinput1_4.dll": "full"}, "full"),
            ({"xinput1_3.dll": "v1_3"}, "v1_3"),
            ({"xinput9_1_0.dll": "v9_1_0"}, "v9_1_0"),
            ({"xinput1_3.dll": "full"}, "full"),
            ({"xinput9_1_0.dll": "v1_3", "xinput1_3.dll": "v1_3", "xinput1_4.dll": "full"}, "full"),
            ({"xinput9_1_0.dll": "v9_1_0", "xinput1_3.dll": "v1_3"}, "v1_3"),
        ]
        for libraries, loaded in cases:
            with self.subTest(libraries=libraries), running(libraries) as svc:
                self.assertEqual(svc.exchange(command(3, 0, 0, 0, 0)), [CONNECTED, DISCONNECTED])
                self.assertEqual(svc.exchange(command(0, 100, 200, 50, 0)),
                                 [CONNECTED, task_line(0, 100, 200, 50, 0), DISCONNECTED])
                writes = wait_for_writes(svc, None, 3)
                self.assertEqual([w[1:] for w in writes],
                                 [(3, 0, 0, 0), (0, 100, 200, 0), (0, 0, 0, 0)])
                self.assertEqual(svc.loads(), [loaded])
                self.assertStopsCleanly(svc)
                self.assertEqual(svc.lines(), [
                    STARTED, CONNECTED, DISCONNECTED,
                    CONNECTED, task_line(0, 100, 200, 50, 0), DISCONNECTED, CONNECTED, STOPPING])

    def test_nothing_is_loaded_before_the_first_motor_write(self):
        svc = self.start_service()
        no_writes = [
            b"",
            b"hello",
            b"0,1,1,1000",
            b"x,1,1,0,0",
            b"0,1,1,1000,0,0",
            (command(0, 1, 1, 1000, 3) + "|" + command(1, 1, 1, -1, 255)).encode(),
            b"0,abc,1,1000,0",
            b"0,1,1,0,256",
        ]
        for message in no_writes:
            svc.exchange(message)
        time.sleep(SETTLE)
        self.assertEqual(svc.loads(), [])
        self.assertEqual(svc.writes(), [])
        # The first write loads the library, once.
        svc.exchange(command(5, 0, 0, 0, 0))
        svc.exchange(command(6, 7, 7, 30, 0))
        self.assertEqual([w[1:] for w in wait_for_writes(svc, None, 3)],
                         [(5, 0, 0, 0), (6, 7, 7, 0), (6, 0, 0, 0)])
        self.assertEqual(svc.loads(), ["full"])
        self.assertStopsCleanly(svc)


class NotConnectedTest(XInputTestCase):
    def test_writes_to_controllers_not_connected_change_nothing(self):
        svc = self.start_service(env={"FAKE_XINPUT_DISCONNECTED": "1,4294967295"})
        fall = command(1, 1000, 500, 33, 1) + "|" + command(4294967295, 100, 100, 50, 0)
        sock = svc.connect()
        try:
            start = svc.wait_for_line(CONNECTED)
            # Each message waits for the one before, so that each is a read of its own.
            svc.send(sock, command(2, 0, 0, 0, 0))
            wait_for_writes(svc, None, 1)
            # Not connected: no failure, and the connection goes on.
            svc.send(sock, command(1, 0, 0, 0, 0))
            wait_for_writes(svc, None, 2)
            svc.send(sock, fall)
            at = svc.wait_for_line(task_line(4294967295, 100, 100, 50, 0), start=start)
        finally:
            sock.close()
        svc.wait_for_line(DISCONNECTED, start=at)
        wait_for_writes(svc, None, 8)
        time.sleep(SETTLE)
        self.assertEqual(svc.lines(), [
            STARTED, CONNECTED, task_line(1, 1000, 500, 33, 1),
            task_line(4294967295, 100, 100, 50, 0), DISCONNECTED])
        writes = svc.writes()
        self.assertEqual(writes[:2], [Write(writes[0].time_us, 2, 0, 0, 0),
                                      Write(writes[1].time_us, 1, 0, 0, NOT_CONNECTED)])
        # Both effects ran their whole course all the same.
        self.assertEqual([w[1:] for w in writes if w.user_index == 1][1:], [
            (1, 1000, 500, NOT_CONNECTED), (1, 516, 258, NOT_CONNECTED),
            (1, 32, 16, NOT_CONNECTED), (1, 0, 0, NOT_CONNECTED)])
        held = [w for w in writes if w.user_index == 4294967295]
        self.assertEqual([w[1:] for w in held], [
            (4294967295, 100, 100, NOT_CONNECTED), (4294967295, 0, 0, NOT_CONNECTED)])
        self.assertGreaterEqual(held[1].time_us - held[0].time_us, 45_000)
        self.assertEqual(len(writes), 8)
        self.assertStopsCleanly(svc)


@unittest.skipUnless(IS_WINDOWS, "Wine's own xinput1_4 exists only in the windows build")
class WineBuiltinTest(XInputTestCase):
    def test_wine_builtin_library_takes_the_writes(self):
        svc = self.enterContext(Service(xinput=WINE_BUILTIN))
        # Part 1 of the first message stops a controller, which on a failure would end the
        # connection before part 2. Each message waits for the effects before it to end, so
        # that only the last one cancels something: the hold of -1 in part 2.
        messages = [
            (command(0, 0, 0, 0, 0) + "|" + command(1, 100, 200, 50, 0),
             [task_line(1, 100, 200, 50, 0)]),
            (command(0, 40000, 20000, 100, 1) + "|" + command(1, 5, 5, -1, 2),
             [task_line(0, 40000, 20000, 100, 1), task_line(1, 5, 5, -1, 2)]),
            ("|" + command(2, 65535, 0, 30, 0), [task_line(2, 65535, 0, 30, 0)]),
        ]
        for message, expected in messages:
            with self.subTest(message=message):
                lines = svc.exchange(message)
                self.assertEqual([line for line in lines if line != CANCELLED],
                                 [CONNECTED, *expected, DISCONNECTED])
                time.sleep(SETTLE)
        self.assertEqual(svc.stop(), 0)
        lines = svc.lines()
        self.assertEqual(lines.count(CANCELLED), 1, lines)
        self.assertEqual([line for line in lines if line != CANCELLED], [STARTED] + [
            line for _, expected in messages for line in [CONNECTED, *expected, DISCONNECTED]
        ] + [CONNECTED, STOPPING])
        self.assertEqual(svc.stderr(), b"")

if __name__ == "__main__":
    unittest.main()
