"""Standard output that cannot take the console lines.

Closed from the start, or a pipe whose reader has gone: every line is dropped, and the service
goes on serving as if they had been printed; what it does is read back from the stand-in's
record of motor writes. Any other write error is a failure: at start-up it ends the service.

The harness always reads standard output through a pipe, so the service is started here, in
the harness's way otherwise.
"""

import os
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import (ENCODING, EXIT_TIMEOUT, FULL, IS_WINDOWS, SETTLE, START_TIMEOUT, STARTED,
                     WAIT_TIMEOUT, HarnessError, Service, port_is_free, port_lock,
                     levels, startup_progress, wait_closed_by_peer, wait_for_writes)

# How standard output is set up: a redirection the shell makes before it runs the service,
# or, for GONE, the harness's pipe, whose read end the test closes after the start-up line.
CLOSED = "1>&-"
FULL_DEVICE = ">/dev/full"
GONE = None


class RedirectedService(Service):
    """The service with standard output set up as `stdout` says (CLOSED, FULL_DEVICE or GONE);
    the full stand-in under the first name tried, as the harness's default."""

    def __init__(self, stdout):
        super().__init__(xinput=FULL, expect_listening=False)
        self.stdout_setup = stdout
        self.startup_output = None

    def start(self):
        exe = os.environ.get("KESTRAVEL_EXE")
        if not exe:
            raise HarnessError("KESTRAVEL_EXE is not set; run the black-box tests through ctest")
        port_lock.__enter__()
        self._holds_lock = True
        if not port_is_free():
            raise HarnessError(f"{harness.HOST}:{harness.PORT} is already in use")
        self.tmpdir = tempfile.mkdtemp(prefix="kestravel-")
        exe_copy = os.path.join(self.tmpdir, os.path.basename(exe))
        shutil.copy2(exe, exe_copy)
        self.log_path = os.path.join(self.tmpdir, "xinput.log")
        variant, load_name = self.xinput
        shutil.copy2(os.path.join(os.environ["KESTRAVEL_FAKE_XINPUT_DIR"],
                                  f"fake-xinput-{variant}.dll"),
                     os.path.join(self.tmpdir, load_name))

        env = dict(os.environ)
        for name in ("WINEDLLOVERRIDES", "FAKE_XINPUT_LOG", "FAKE_XINPUT_DISCONNECTED"):
            env.pop(name, None)
        if IS_WINDOWS:
            command = [harness.wine_launch(), exe_copy]
            env.update(LC_ALL="zh_CN.UTF-8", WINEDEBUG="-all",
                       FAKE_XINPUT_LOG=harness.wine_path(self.log_path),
                       WINEDLLOVERRIDES="xinput1_4,xinput1_3,xinput9_1_0=n")
        else:
            command = [exe_copy]
            env["FAKE_XINPUT_LOG"] = self.log_path
            env["LD_LIBRARY_PATH"] = os.pathsep.join(
                p for p in (self.tmpdir, os.environ.get("LD_LIBRARY_PATH")) if p)
        setpriv = shutil.which("setpriv")
        if setpriv:
            command = [setpriv, "--pdeathsig", "KILL", "--"] + command
        if self.stdout_setup is not GONE:
            # The shell's own standard output is the pipe; the service gets the redirection.
            command = ["sh", "-c", f'exec "$@" {self.stdout_setup}', "sh"] + command

        self.proc = subprocess.Popen(command, cwd=self.tmpdir, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._threads = [threading.Thread(target=self._read_stderr, daemon=True)]
        self._threads[0].start()
        if self.stdout_setup is GONE:
            self.startup_output = self._read_first_line()
            self.proc.stdout.close()

    def _read_first_line(self):
        fd = self.proc.stdout.fileno()
        data = b""
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            progress = startup_progress(data)
            if progress:
                return data
            if progress is None:
                raise HarnessError(f"standard output did not begin with the start-up line: {data!r}")
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not select.select([fd], [], [], remaining)[0]:
                raise HarnessError(f"no start-up line within {START_TIMEOUT:g} s: {data!r}")
            chunk = os.read(fd, 4096)
            if not chunk:
                raise HarnessError(f"standard output ended before the start-up line: {data!r}; "
                                   f"status {self.proc.poll()}, stderr {self.stderr()!r}")
            data += chunk

    def first_connection(self):
        """A connection made as soon as the service listens; nothing on its output says when."""
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                return self.connect()
            except ConnectionRefusedError:
                code = self.proc.poll()
                if code is not None:
                    self.wait_exit()
                    raise AssertionError(
                        f"the service exited with status {code} before it took a client; "
                        f"stderr {self.stderr().decode(ENCODING, 'replace')!r}") from None
                if time.monotonic() > deadline:
                    raise HarnessError(f"not listening within {START_TIMEOUT:g} s") from None
                time.sleep(0.05)


class LostOutputTest(unittest.TestCase):
    def start_service(self, stdout):
        svc = RedirectedService(stdout)
        self.addCleanup(svc.close)
        svc.start()
        return svc

    def assertServesWithoutOutput(self, svc):
        """Traffic that prints every kind of line, from the connection loop's flow and from
        pool threads; every line is lost, and the service goes on."""
        sock = svc.first_connection()
        try:
            # A task line; a hold ends with its zero write.
            svc.send(sock, b"0,100,200,50,0")
            wait_for_writes(svc, 0, 2)
            # A refused hold's failure, printed by the effect on this flow, in part 2.
            svc.send(sock, b"1,40000,20000,-1,1|2,500,500,-5,0")
            wait_for_writes(svc, 2, 1)
            # The cancel line, printed on a pool thread.
            svc.send(sock, b"1,300,300,30,0")
            wait_for_writes(svc, 1, 3)
            # A failure that ends the connection.
            svc.send(sock, b"0,abc,1,1000,0")
            wait_closed_by_peer(self, sock)
        finally:
            sock.close()
        with svc.connect() as sock:
            svc.send(sock, b"3,7,7,-1,0")
            wait_for_writes(svc, 3, 1)
            time.sleep(SETTLE)  # so the reset meets a read that is under way
            # The read failure of a reset.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
        with svc.connect() as sock:
            svc.send(sock, b"4,1,1,0,0")
            wait_for_writes(svc, 4, 1)

        self.assertEqual(svc.stop(), 0)
        self.assertEqual(svc.stderr(), b"")
        writes = svc.writes()
        self.assertEqual(levels(writes, 0), [(100, 200), (0, 0)])
        # The cancelled hold made no zero write.
        self.assertEqual(levels(writes, 1), [(40000, 20000), (300, 300), (0, 0)])
        self.assertEqual(levels(writes, 2), [(500, 500)])
        self.assertEqual(levels(writes, 3), [(7, 7)])
        self.assertEqual(levels(writes, 4), [(0, 0)])
        self.assertEqual(len(writes), 8)

    def test_closed_standard_output(self):
        self.assertServesWithoutOutput(self.start_service(CLOSED))

    def test_pipe_whose_reader_has_gone(self):
        svc = self.start_service(GONE)
        self.assertEqual(svc.startup_output, (STARTED + "\r\n").encode(ENCODING))
        self.assertServesWithoutOutput(svc)


class OutputWriteErrorTest(unittest.TestCase):
    def test_write_error_at_start_up_ends_the_service(self):
        # A full device is no lost output: the start-up line raises, and that ends the main
        # flow like a listener that cannot start.
        svc = RedirectedService(FULL_DEVICE)
        self.addCleanup(svc.close)
        svc.start()
        code = svc.wait_exit(START_TIMEOUT + EXIT_TIMEOUT)
        self.assertNotEqual(code, 0)
        self.assertRegex(svc.stderr().decode(ENCODING, "replace"),
                         r"\AUnhandled exception\. kestravel::IOError: [^\r\n]+\r\n\Z")
        self.assertEqual(svc.loads(), [])


if __name__ == "__main__":
    unittest.main()
