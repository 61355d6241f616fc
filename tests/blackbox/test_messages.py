"""How a message becomes commands: reads, the '|' parts, the five fields and their failures.

Mode 3 takes a command without driving the motors, so these runs must never load the
controller library.
"""

import socket
import unittest

from harness import (CONNECTED, DISCONNECTED, IS_WINDOWS, Service, format_error, overflow_error,
                     task_line)

SENTINEL = b"3,7,7,7,3"
SENTINEL_LINE = task_line(3, 7, 7, 7, 3)


class MessageTestCase(unittest.TestCase):
    def setUp(self):
        self.svc = Service()
        self.addCleanup(self.svc.close)
        self.svc.start()

    def tearDown(self):
        self.assertEqual(self.svc.loads(), [])
        self.assertEqual(self.svc.writes(), [])

    def assertExchange(self, message, expected):
        """One message on a connection of its own prints exactly `expected` between the
        connect and disconnect lines."""
        self.assertEqual(self.svc.exchange(message), [CONNECTED, *expected, DISCONNECTED])


class PartsTest(MessageTestCase):
    def test_parts(self):
        cases = [
            (b"0,1,1,1000,3", [task_line(0, 1, 1, 1000, 3)]),
            (b"0,1,1,1000,3|1,2,3,4,5", [task_line(0, 1, 1, 1000, 3), task_line(1, 2, 3, 4, 5)]),
            # An empty part 1 is an ignored command; part 2 still runs.
            (b"|1,1,1,1000,3", [task_line(1, 1, 1, 1000, 3)]),
            (b"0,1,1,1000,3|", [task_line(0, 1, 1, 1000, 3)]),
            # An empty part 2 stops there: part 3 is never reached.
            (b"0,1,1,1000,3||2,1,1,1000,3", [task_line(0, 1, 1, 1000, 3)]),
            (b"||2,1,1,1000,3", []),
            (b"|", []),
            # Only parts 1 and 2.
            (b"0,1,1,1000,3|1,1,1,1000,3|2,1,1,1000,3",
             [task_line(0, 1, 1, 1000, 3), task_line(1, 1, 1, 1000, 3)]),
            (b"0,1,1,1000,3|1,1,1,1000,3|2,x,1,1000,3",
             [task_line(0, 1, 1, 1000, 3), task_line(1, 1, 1, 1000, 3)]),
            # The same command twice.
            (b"2,1,1,1000,3|2,1,1,1000,3", [task_line(2, 1, 1, 1000, 3)] * 2),
        ]
        for message, expected in cases:
            with self.subTest(message=message):
                self.assertExchange(message, expected)

    def test_each_read_is_one_message(self):
        # Three 1024-byte reads; each begins with a command and pads with '|', so only its
        # command runs. One message of all 3000 bytes would run only the first.
        blocks = [f"{k},1,1,1000,3".encode().ljust(1024, b"|") for k in range(3)]
        data = b"".join(blocks)[:3000]
        self.assertEqual(len(data), 3000)
        self.assertExchange(data, [task_line(k, 1, 1, 1000, 3) for k in range(3)])


class FieldsTest(MessageTestCase):
    def test_number_shapes_that_are_accepted(self):
        cases = [
            # A minus sign before zero is fine for the unsigned fields.
            (b"-0,-0,+0,-1,3", task_line(0, 0, 0, -1, 3)),
            (b" 1 ,\t65535\t,\n2\r,\x0b-2147483648\x0c,+255", task_line(1, 65535, 2, -2147483648, 255)),
            (b"2,00065535,0,2147483647,3", task_line(2, 65535, 0, 2147483647, 3)),
            # NULs may trail, after any whitespace.
            (b"3\x00,1 \x00\x00,1,1000,3\x00", task_line(3, 1, 1, 1000, 3)),
            (b"0,1,1,1000, 4 ", task_line(0, 1, 1, 1000, 4)),
        ]
        for message, expected in cases:
            with self.subTest(message=message):
                self.assertExchange(message, [expected])

    def test_ignored_commands_print_nothing(self):
        # Each is followed by the sentinel as part 2: only the sentinel's line may appear.
        # The ignored ones name modes that drive the motors; none of them may.
        ignored = [
            b"",
            b"hello",
            b"0,1,1,1000",
            b"0,1,1,1000,1,1",
            b"0,1,1,1000,1,",
            b",1,1,1000,1",
            b"x,1,1,1000,1",
            b"1.0,1,1,1000,1",
            b"0x1,1,1,1000,1",
            b"1 1,1,1,1000,1",
            b"+-1,1,1,1000,1",
            b"-1,1,1,1000,1",
            b"4294967296,1,1,1000,1",
        ]
        for command in ignored:
            with self.subTest(command=command):
                self.assertExchange(command + b"|" + SENTINEL, [SENTINEL_LINE])

    def test_bad_field_fails_the_connection(self):
        cases = [
            (b"0,abc,1,1000,3", format_error("abc")),
            (b"0,1, 2x ,1000,3", format_error(" 2x ")),
            (b"0,,1,1000,3", format_error("")),
            (b"0,+-1,1,1000,3", format_error("+-1")),
            (b"0,1 1,1,1000,3", format_error("1 1")),
            ("0,四,1,1000,3".encode(), format_error("四")),
            # Code page 936 (the Windows build's console here) lacks U+0100: it prints as the
            # code page's default character, not as the look-alike U+0101, and the rest of the
            # field is kept. The native output is UTF-8 and keeps it all.
            ("0,四\u0100’,1,1000,3".encode(),
             format_error("四?’" if IS_WINDOWS else "四\u0100’")),
            (b"0,65536,1,1000,3", overflow_error("u16")),
            (b"0,1,-1,1000,3", overflow_error("u16")),
            (b"0,1,99999999999999999999,1000,3", overflow_error("u16")),
            (b"0,1,1,1.5,3", format_error("1.5")),
            (b"0,1,1,2147483648,3", overflow_error("i32")),
            (b"0,1,1,-2147483649,3", overflow_error("i32")),
            (b"0,1,1,1000,x", format_error("x")),
            (b"0,1,1,1000,256", overflow_error("u8")),
            (b"0,1,1,1000,-1", overflow_error("u8")),
        ]
        for message, failure in cases:
            with self.subTest(message=message):
                self.assertExchange(message, [failure])

    def test_failure_ends_the_message(self):
        self.assertExchange(b"0,abc,1,1000,3|1,1,1,1000,3", [format_error("abc")])
        self.assertExchange(b"0,1,1,1000,3|1,1,1,99999999999,3",
                            [task_line(0, 1, 1, 1000, 3), overflow_error("i32")])

    def test_service_closes_the_failed_connection_and_serves_the_next(self):
        sock = self.svc.connect()
        try:
            self.svc.send(sock, b"0,1,1,1000,256")
            try:
                self.assertEqual(sock.recv(1), b"")
            except ConnectionResetError:
                pass
            except socket.timeout:
                self.fail("the service kept the failed connection open")
        finally:
            sock.close()
        self.svc.wait_for_line(DISCONNECTED)
        self.assertExchange(SENTINEL, [SENTINEL_LINE])
        self.assertEqual(self.svc.lines()[1:], [CONNECTED, overflow_error("u8"), DISCONNECTED,
                                                CONNECTED, SENTINEL_LINE, DISCONNECTED])


if __name__ == "__main__":
    unittest.main()
