"""Start-up, connections one at a time, STOP, and failures of the transport itself."""

import errno
import socket
import struct
import time
import unittest

from harness import (CONNECTED, DISCONNECTED, ENCODING, HOST, IS_WINDOWS, PORT, READ_FAILURE,
                     READ_RESET_CODE, SETTLE, STARTED, STOPPING, WAIT_TIMEOUT, Service, port_lock,
                     task_line, wait_closed_by_peer)


# An address that does not exist on this machine, or a family that is switched off.
UNREACHABLE = (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT, errno.ENETUNREACH, errno.EHOSTUNREACH)


def connect_error(family, address):
    """The error of a connect to the service's port at `address`, or None if it was taken."""
    try:
        with socket.socket(family, socket.SOCK_STREAM) as sock:
            sock.settimeout(WAIT_TIMEOUT)
            sock.connect((address, PORT))
    except OSError as error:
        return error
    return None


class StartUpTest(unittest.TestCase):
    def test_prints_start_up_line_once_listening(self):
        with Service() as svc:
            self.assertEqual(svc.lines(), [STARTED])
            # Listening by the time the line is out.
            sock = socket.create_connection((HOST, PORT), timeout=WAIT_TIMEOUT)
            sock.close()
            svc.wait_for_line(DISCONNECTED)
            self.assertEqual(svc.stderr(), b"")

    def test_listens_on_127_0_0_1_only(self):
        # Other loopback addresses, of either family, are refused.
        with Service() as svc:
            for family, address in ((socket.AF_INET, "127.0.0.2"), (socket.AF_INET6, "::1")):
                with self.subTest(address=address):
                    error = connect_error(family, address)
                    if (family == socket.AF_INET6 and error is not None
                            and error.errno in UNREACHABLE):
                        self.skipTest(f"{address} cannot be reached here: {error}")
                    self.assertIsInstance(error, ConnectionRefusedError,
                                          f"[{address}]:{PORT} must refuse connections")
            # None of them got through, and the service still takes a client on 127.0.0.1.
            self.assertEqual(svc.exchange(b""), [CONNECTED, DISCONNECTED])
            self.assertEqual(svc.lines(), [STARTED, CONNECTED, DISCONNECTED])

    def test_port_already_in_use(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        with port_lock, listener:
            listener.bind((HOST, PORT))
            listener.listen()
            with Service(expect_listening=False) as svc:
                code = svc.wait_exit()
                self.assertNotEqual(code, 0)
                self.assertEqual(svc.raw_stdout(), b"")
                stderr = svc.stderr()
                self.assertTrue(stderr.startswith(b"Unhandled exception. kestravel::SocketError ("),
                                stderr)
                address_in_use = 10048 if IS_WINDOWS else 98
                self.assertRegex(
                    stderr.decode(ENCODING, "replace"),
                    rf"\AUnhandled exception\. kestravel::SocketError \({address_in_use}\): "
                    r"[^\r\n]+\r\n\Z")


class ConnectionTest(unittest.TestCase):
    def test_connect_and_disconnect_lines(self):
        with Service() as svc:
            # The peer closing, twice in a row: the next client is taken after each.
            self.assertEqual(svc.exchange(b""), [CONNECTED, DISCONNECTED])
            self.assertEqual(svc.exchange(b""), [CONNECTED, DISCONNECTED])
            self.assertEqual(svc.lines(), [STARTED] + [CONNECTED, DISCONNECTED] * 2)

    def test_second_client_waits_until_first_has_ended(self):
        with Service() as svc:
            first = svc.connect()
            svc.wait_for_line(CONNECTED)
            second = svc.connect()  # accepted by the kernel, queued in the backlog
            try:
                svc.send(second, b"1,1,1,1000,3")
                time.sleep(SETTLE)
                svc.send(first, b"0,1,1,1000,3")
                svc.wait_for_line(task_line(0, 1, 1, 1000, 3))
                time.sleep(SETTLE)
                self.assertEqual(svc.lines(), [STARTED, CONNECTED, task_line(0, 1, 1, 1000, 3)])
                first.close()
                svc.wait_for_line(task_line(1, 1, 1, 1000, 3))
            finally:
                first.close()
                second.close()
            svc.wait_until(lambda lines: lines.count(DISCONNECTED) == 2)
            self.assertEqual(svc.lines(), [
                STARTED,
                CONNECTED, task_line(0, 1, 1, 1000, 3), DISCONNECTED,
                CONNECTED, task_line(1, 1, 1, 1000, 3), DISCONNECTED,
            ])

    def test_peer_reset_is_a_read_failure(self):
        with Service() as svc:
            sock = svc.connect()
            svc.send(sock, b"0,1,1,1000,3")
            svc.wait_for_line(task_line(0, 1, 1, 1000, 3))
            # Wine reports a reset that came before the read was started as an orderly end,
            # so give the service time to start its next read.
            time.sleep(SETTLE)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()  # sends a reset instead of an orderly end
            match = svc.wait_for_match(READ_FAILURE)
            self.assertEqual(int(match["code"]), READ_RESET_CODE)
            svc.wait_for_line(DISCONNECTED)
            self.assertEqual(svc.text(), "\r\n".join(
                [STARTED, CONNECTED, task_line(0, 1, 1, 1000, 3), match[0], DISCONNECTED]))
            # Still serving.
            self.assertEqual(svc.exchange(b"0,1,1,1000,3"),
                             [CONNECTED, task_line(0, 1, 1, 1000, 3), DISCONNECTED])


class StopTest(unittest.TestCase):
    def test_stop_ends_the_process(self):
        with Service() as svc:
            self.assertEqual(svc.exchange(b"0,1,1,1000,3"),
                             [CONNECTED, task_line(0, 1, 1, 1000, 3), DISCONNECTED])
            sock = svc.connect()
            try:
                svc.send(sock, b"STOP")
                wait_closed_by_peer(self, sock)
            finally:
                sock.close()
            self.assertEqual(svc.wait_exit(), 0)
            self.assertEqual(svc.lines(), [
                STARTED,
                CONNECTED, task_line(0, 1, 1, 1000, 3), DISCONNECTED,
                CONNECTED, STOPPING,
            ])
            self.assertEqual(svc.stderr(), b"")

    def test_only_the_exact_four_bytes_stop(self):
        with Service() as svc:
            # The byte order mark is part of the message too.
            for message in (b"stop", b"STOP\r\n", b"STOP\x00", b" STOP", b"STOP|", b"STO",
                            b"\xef\xbb\xbfSTOP"):
                with self.subTest(message=message):
                    self.assertEqual(svc.exchange(message), [CONNECTED, DISCONNECTED])
            self.assertIsNone(svc.returncode)
            self.assertEqual(svc.stop(), 0)
            self.assertEqual(svc.lines()[-2:], [CONNECTED, STOPPING])


class ConsoleBytesTest(unittest.TestCase):
    def test_exact_bytes_in_the_console_encoding(self):
        with Service() as svc:
            svc.exchange(b"3,65535,0,-1,255")
            self.assertEqual(svc.stop(), 0)
            # Spelled out rather than taken from the harness. No byte order mark, CR LF after
            # every line.
            expected = ("Kestravel 已启动，端口29378\r\n"
                        "已连接\r\n"
                        "执行任务：3, 65535, 0, -1, 255\r\n"
                        "断开连接\r\n"
                        "已连接\r\n"
                        "终止进程\r\n")
            self.assertEqual(svc.raw_stdout(), expected.encode(ENCODING))


if __name__ == "__main__":
    unittest.main()
