"""Runs the built service as a separate process for the black-box tests.

The environment comes from CTest (see CMakeLists.txt):
  KESTRAVEL_EXE              absolute path of the service binary
  KESTRAVEL_TARGET           "posix" or "windows"
  KESTRAVEL_SANITIZE         the sanitizers of a native build, as -fsanitize= takes them, or ""
  KESTRAVEL_WINE_LAUNCH      runs a program under Wine in the tests' own prefix (windows only;
                             tests/wine/launcher.py)
  KESTRAVEL_FAKE_XINPUT_DIR  directory holding the fake-xinput-<variant>.dll stand-ins

Every wait here is bounded, so a faulty service fails a test instead of hanging it. A wait for
output also ends as soon as what it waits for can no longer come: the start-up wait once the
output is no longer the start-up line, any wait once the service has exited.
"""

import fcntl
import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time
from collections import namedtuple

HOST = "127.0.0.1"
PORT = 29378

TARGET = os.environ.get("KESTRAVEL_TARGET", "posix")
IS_WINDOWS = TARGET == "windows"
SANITIZE = os.environ.get("KESTRAVEL_SANITIZE", "")
# Under Wine with LC_ALL=zh_CN.UTF-8 the ANSI code page is 936.
ENCODING = "gbk" if IS_WINDOWS else "utf-8"

START_TIMEOUT = 60.0 if IS_WINDOWS else 15.0
WAIT_TIMEOUT = 20.0 if IS_WINDOWS else 5.0
EXIT_TIMEOUT = 30.0 if IS_WINDOWS else 5.0
# How long a test lets the service run when it checks that something does not happen.
SETTLE = 1.0 if IS_WINDOWS else 0.3
# How long a wait for output goes on once the process has exited, for the readers to take what
# it wrote (a Wine helper process may keep the pipe open, so end of file need not come).
EXITED_GRACE = 1.0

LOAD_NAMES = ("xinput1_4.dll", "xinput1_3.dll", "xinput9_1_0.dll")
VARIANTS = ("full", "no-audio", "v1_3", "v9_1_0")
# The default: every entry point, found under the first name the service tries.
FULL = ("full", "xinput1_4.dll")
WINE_BUILTIN = "wine-builtin"

NOT_CONNECTED = 1167

F_SETPIPE_SZ = 1031  # Linux's fcntl; the fcntl module names it only from Python 3.10

STARTED = "Kestravel 已启动，端口29378"
CONNECTED = "已连接"
DISCONNECTED = "断开连接"
STOPPING = "终止进程"
CANCELLED = "取消原任务"

_MODE_NAMES = {0: "Cut", 1: "Linear", 2: "Exponential"}


def startup_progress(data):
    """How far `data`, the start of standard output, is into the start-up line and its CR LF,
    which are the first bytes the service prints: True once they are all there, False while
    `data` is a beginning of them, None as soon as it is not (they will never come)."""
    expected = (STARTED + "\r\n").encode(ENCODING)
    if data.startswith(expected):
        return True
    return False if expected.startswith(data) else None


def task_line(user_index, left, right, duration, mode):
    """The line the service prints when it takes a command."""
    mode_text = _MODE_NAMES.get(mode, str(mode))
    return f"执行任务：{user_index}, {left}, {right}, {duration}, {mode_text}"


def format_error(field):
    return f"kestravel::FormatError: The input string '{field}' was not in a correct format."


_OVERFLOW_TYPES = {"u16": "a UInt16", "i32": "an Int32", "u8": "an unsigned byte"}


def overflow_error(kind):
    """kind: "u16" (speeds), "i32" (duration) or "u8" (mode)."""
    return f"kestravel::OverflowError: Value was either too large or too small for {_OVERFLOW_TYPES[kind]}."


# The read failure on a reset connection; the OS text differs per platform but is the same
# in both places it appears.
READ_RESET_CODE = 10054 if IS_WINDOWS else 104
READ_FAILURE = re.compile(
    r"kestravel::IOError: Unable to read data from the transport connection: (?P<text>[^\r\n]+)\.\r\n"
    r" ---> kestravel::SocketError \((?P<code>\d+)\): (?P=text)\r\n"
    r"   --- End of inner exception stack trace ---"
)

Write = namedtuple("Write", "time_us user_index left right result")


def levels(writes, user_index):
    """(left, right) of the writes to one controller, in order."""
    return [(w.left, w.right) for w in writes if w.user_index == user_index]


def wait_for_writes(svc, user_index, count, timeout=WAIT_TIMEOUT):
    """Waits until at least `count` writes are recorded, to `user_index` or (None) to any
    controller: the service has read and carried out what it was sent. Returns all writes."""
    deadline = time.monotonic() + timeout
    while True:
        writes = svc.writes()
        counted = writes if user_index is None else [w for w in writes if w.user_index == user_index]
        if len(counted) >= count:
            return writes
        if time.monotonic() >= deadline or svc.returncode is not None:
            whose = "" if user_index is None else f" to controller {user_index}"
            raise AssertionError(f"waited for {count} writes{whose}: got {counted!r}; lines {svc.lines()!r}; "
                                 f"status {svc.returncode}, stderr {svc.stderr().decode(ENCODING, 'replace')!r}")
        time.sleep(0.005)


def wait_closed_by_peer(test, sock):
    """Asserts that the service closes `sock` (end of file, or a reset) within the timeout."""
    try:
        data = sock.recv(1)
    except ConnectionResetError:
        return
    except socket.timeout:
        test.fail("the service did not close the connection")
    test.assertEqual(data, b"", "the service sent data; it never should")


class HarnessError(AssertionError):
    """The service or its environment did not behave well enough to run a test."""


def _required_env(name):
    value = os.environ.get(name)
    if not value:
        raise HarnessError(f"{name} is not set; run the black-box tests through ctest")
    return value


def wine_path(path):
    """The Windows form of a unix path, as the service sees it under Wine."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def port_is_free():
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        # SO_REUSEADDR so that connections left in TIME_WAIT do not count; a listener does.
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind((HOST, PORT))
        return True
    except OSError:
        return False
    finally:
        probe.close()


class _PortLock:
    """Serialises the use of the fixed port across processes: CTest's RESOURCE_LOCK covers
    one ctest run, but the native and Windows suites may run at once from different builds.
    Re-entrant within a process."""

    PATH = os.path.join(tempfile.gettempdir(), f"kestravel-port-{PORT}.lock")
    TIMEOUT = 300.0

    def __init__(self):
        self._depth = 0
        self._file = None

    def __enter__(self):
        if self._depth == 0:
            lock_file = open(self.PATH, "a")
            deadline = time.monotonic() + self.TIMEOUT
            while True:
                try:
                    fcntl.flock(lock_file, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    if time.monotonic() > deadline:
                        lock_file.close()
                        raise HarnessError(
                            f"port {PORT} still held by another black-box run after "
                            f"{self.TIMEOUT:g} s (lock {self.PATH})") from None
                    time.sleep(0.05)
            self._file = lock_file
        self._depth += 1
        return self

    def __exit__(self, *exc):
        self._depth -= 1
        if self._depth == 0:
            self._file.close()  # releases the lock
            self._file = None
        return False


# Held by every Service while it runs; a test that uses the port itself holds it too.
port_lock = _PortLock()

_wine_ready = False


def wine_launch():
    """The launcher that runs a program under Wine in the tests' prefix. Its first use in a
    process makes the prefix and its Wine server ready, which takes a while on a fresh build,
    so that no start-up wait of a service has to cover that."""
    global _wine_ready
    launch = _required_env("KESTRAVEL_WINE_LAUNCH")
    if not _wine_ready:
        try:
            result = subprocess.run([launch, "--start"], stdin=subprocess.DEVNULL, capture_output=True,
                                    timeout=600)
        except subprocess.TimeoutExpired:
            raise HarnessError("the Wine prefix and its server were not ready within 600 s") from None
        if result.returncode != 0:
            raise HarnessError(f"the Wine prefix or its server could not be made ready: "
                               f"{result.stderr.decode('utf-8', 'replace').strip()}")
        _wine_ready = True
    return launch


class Service:
    """The service running from a fresh temporary directory.

    xinput:
      (variant, load name)  the stand-in `variant` installed as `load name` (default FULL);
      None                  no controller library at all;
      WINE_BUILTIN          (windows only) no stand-in, Wine's own xinput1_4.
    env: extra environment variables (e.g. FAKE_XINPUT_DISCONNECTED, FAKE_XINPUT_HANG,
      FAKE_XINPUT_LATE).
    paused_output: standard output is a 4 KiB pipe that the harness stops reading once the
      start-up line is in, until resume_output(): a console that takes nothing.
    expect_listening: False skips the free-port check and the wait for the start-up line,
      for a service that is meant to fail at start.
    user: (uid, gid) to run the service as, with no supplementary groups (posix only; the
      harness must run as root). The temporary directory becomes theirs.
    preexec: a function the child calls just before it runs the service, after the change of
      user and with its standard streams in place (subprocess's preexec_fn).
    """

    def __init__(self, xinput=FULL, env=None, expect_listening=True, paused_output=False,
                 user=None, preexec=None):
        self.xinput = xinput
        self.extra_env = dict(env or {})
        self.expect_listening = expect_listening
        self.paused_output = paused_output
        self.user = user
        self.preexec = preexec
        self._output_resumed = threading.Event()
        self.proc = None
        self.tmpdir = None
        self._cond = threading.Condition()
        self._lines = []  # (monotonic time, decoded line)
        self._raw = bytearray()
        self._stderr = bytearray()
        self._stdout_done = False
        self._stderr_done = False
        self._threads = []
        self._holds_lock = False

    # -- process ----------------------------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close(check_stderr=False)
            raise
        return self

    def __exit__(self, exc_type, *exc):
        # A failure already on its way is the one to report.
        self.close(check_stderr=exc_type is None)
        return False

    def sanitizer_report(self):
        """What a sanitizer build of the service reported on stderr, or "" (none ran, or all clean)."""
        text = self.stderr().decode("utf-8", "replace")
        markers = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")
        return text if any(marker in text for marker in markers) else ""

    def start(self):
        exe = _required_env("KESTRAVEL_EXE")
        port_lock.__enter__()
        self._holds_lock = True
        if self.expect_listening and not port_is_free():
            raise HarnessError(f"{HOST}:{PORT} is already in use (another kestravel still running?)")
        self.tmpdir = tempfile.mkdtemp(prefix="kestravel-")
        exe_copy = os.path.join(self.tmpdir, os.path.basename(exe))
        shutil.copy2(exe, exe_copy)
        self.log_path = os.path.join(self.tmpdir, "xinput.log")

        env = dict(os.environ)
        for name in ("WINEDLLOVERRIDES", "FAKE_XINPUT_LOG", "FAKE_XINPUT_DISCONNECTED",
                     "FAKE_XINPUT_HANG", "FAKE_XINPUT_HANG_MS", "FAKE_XINPUT_LATE", "FAKE_XINPUT_LATE_MS"):
            env.pop(name, None)
        if self.xinput is not None and self.xinput != WINE_BUILTIN:
            variant, load_name = self.xinput
            if variant not in VARIANTS or load_name not in LOAD_NAMES:
                raise ValueError(f"unknown stand-in {self.xinput!r}")
            source = os.path.join(_required_env("KESTRAVEL_FAKE_XINPUT_DIR"),
                                  f"fake-xinput-{variant}.dll")
            shutil.copy2(source, os.path.join(self.tmpdir, load_name))
        as_user = {}
        if self.user is not None:
            self._hand_over_tmpdir()
            uid, gid = self.user
            as_user = dict(user=uid, group=gid, extra_groups=[])

        if IS_WINDOWS:
            command = [wine_launch(), exe_copy]
            env["LC_ALL"] = "zh_CN.UTF-8"
            env["WINEDEBUG"] = "-all"
            env["FAKE_XINPUT_LOG"] = wine_path(self.log_path)
            if self.xinput is None:
                env["WINEDLLOVERRIDES"] = "xinput1_4,xinput1_3,xinput9_1_0="
            elif self.xinput != WINE_BUILTIN:
                env["WINEDLLOVERRIDES"] = "xinput1_4,xinput1_3,xinput9_1_0=n"
        else:
            if self.xinput == WINE_BUILTIN:
                raise ValueError("Wine's own xinput exists only in the windows build")
            command = [exe_copy]
            env["FAKE_XINPUT_LOG"] = self.log_path
            env["LD_LIBRARY_PATH"] = os.pathsep.join(
                p for p in (self.tmpdir, os.environ.get("LD_LIBRARY_PATH")) if p)
        env.update(self.extra_env)
        # Should the harness itself be killed (a CTest timeout), take the service with it so
        # that it does not keep the port. setpriv execs the service, which keeps its pid. The
        # signal follows the thread that started it, so start services from the main thread.
        setpriv = shutil.which("setpriv")
        if setpriv:
            command = [setpriv, "--pdeathsig", "KILL", "--"] + command

        self.proc = subprocess.Popen(command, cwd=self.tmpdir, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=self.preexec, **as_user)
        if self.paused_output:
            fcntl.fcntl(self.proc.stdout.fileno(), F_SETPIPE_SZ, 4096)
        else:
            self._output_resumed.set()
        self._threads = [
            threading.Thread(target=self._read_stdout, daemon=True),
            threading.Thread(target=self._read_stderr, daemon=True),
        ]
        for thread in self._threads:
            thread.start()
        if self.expect_listening:
            self._wait_started()

    def _hand_over_tmpdir(self):
        """Makes the temporary directory and the copies in it usable by self.user. The service
        runs from those copies, so the build itself may lie where that user cannot go; only
        the way to the temporary directory has to be open to others."""
        if IS_WINDOWS:
            raise ValueError("another user exists only in the native build")
        uid, gid = self.user
        for name in os.listdir(self.tmpdir):
            os.chmod(os.path.join(self.tmpdir, name), 0o755)
        os.chown(self.tmpdir, uid, gid)  # the stand-in writes its record here
        parent = os.path.dirname(self.tmpdir)
        while True:
            if not os.stat(parent).st_mode & stat.S_IXOTH:
                raise HarnessError(f"{parent} does not let other users through to {self.tmpdir}; "
                                   f"point TMPDIR at a directory they can reach")
            if parent == os.path.dirname(parent):
                return
            parent = os.path.dirname(parent)

    def _wait_started(self):
        deadline = time.monotonic() + START_TIMEOUT
        why = None
        with self._cond:
            while True:
                progress = startup_progress(bytes(self._raw))
                if progress:
                    return
                if progress is None:
                    why = "first on standard output"
                    break
                if self._stdout_done or self.proc.poll() is not None:
                    break
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    break
                self._cond.wait(min(remaining, 0.1))
        code = self.proc.poll()
        if code is not None:
            self._stop_readers(2.0)  # for the report: what it wrote before it exited
        if why is None:
            why = f"within {START_TIMEOUT:g} s" if code is None else f"before it exited with {code}"
        raise HarnessError(f"no start-up line {STARTED!r} {why}; stdout {bytes(self._raw)!r}; "
                           f"stderr {bytes(self._stderr)!r}")

    def _read_stdout(self):
        pending = b""
        fd = self.proc.stdout.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            now = time.monotonic()
            with self._cond:
                if not chunk:
                    if pending:  # an unterminated last line
                        self._lines.append((now, pending.decode(ENCODING, "replace")))
                    self._stdout_done = True
                    self._cond.notify_all()
                    return
                self._raw += chunk
                pending += chunk
                *complete, pending = pending.split(b"\r\n")
                for line in complete:
                    self._lines.append((now, line.decode(ENCODING, "replace")))
                self._cond.notify_all()
                pause = (not self._output_resumed.is_set()
                         and any(line == STARTED for _, line in self._lines))
            if pause:
                self._output_resumed.wait()

    def _read_stderr(self):
        fd = self.proc.stderr.fileno()
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            with self._cond:
                if not chunk:
                    self._stderr_done = True
                    self._cond.notify_all()
                    return
                self._stderr += chunk
                self._cond.notify_all()

    def _stop_readers(self, timeout):
        """Lets the readers take what the exited process wrote. A Wine helper process may keep
        the pipes open, so this does not insist on end of file."""
        deadline = time.monotonic() + timeout
        for thread in self._threads:
            thread.join(max(0.0, deadline - time.monotonic()))

    def resume_output(self):
        """Reads standard output again, after Service(paused_output=True)."""
        self._output_resumed.set()

    def wait_exit(self, timeout=EXIT_TIMEOUT):
        """Waits for the process to exit; returns its exit status."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError(f"the service did not exit within {timeout:g} s") from None
        self._stop_readers(2.0)
        return code

    def stop(self, timeout=EXIT_TIMEOUT):
        """Sends STOP on a new connection and waits for the exit; returns the exit status.
        The service takes it only once no other connection is open."""
        sock = self.connect()
        try:
            sock.sendall(b"STOP")
            return self.wait_exit(timeout)
        finally:
            sock.close()

    def close(self, check_stderr=True):
        """Ends the service and cleans up; then fails when a sanitizer build reported on stderr."""
        self._close()
        report = self.sanitizer_report() if check_stderr and self.proc is not None else ""
        if report:
            raise HarnessError(f"the service reported on stderr:\n{report}")

    def _close(self):
        self._output_resumed.set()
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
                try:
                    self.proc.wait(EXIT_TIMEOUT)
                except subprocess.TimeoutExpired:
                    pass
            self._stop_readers(2.0)
            for stream in (self.proc.stdout, self.proc.stderr):
                try:
                    stream.close()
                except OSError:
                    pass
        if self.tmpdir is not None:
            shutil.rmtree(self.tmpdir, ignore_errors=True)
            self.tmpdir = None
        if self._holds_lock:
            self._holds_lock = False
            port_lock.__exit__(None, None, None)

    @property
    def returncode(self):
        return self.proc.poll()

    # -- talking to it ----------------------------------------------------------------------

    def connect(self, timeout=WAIT_TIMEOUT):
        """A new connection to the service (it may still wait in the backlog)."""
        sock = socket.create_connection((HOST, PORT), timeout=timeout)
        sock.settimeout(timeout)
        return sock

    @staticmethod
    def send(sock, data):
        if isinstance(data, str):
            data = data.encode("utf-8")
        sock.sendall(data)

    def exchange(self, message, timeout=WAIT_TIMEOUT):
        """Sends one message on a connection of its own and closes it; returns the lines the
        service printed for that connection, from its connect line to its disconnect line.
        Any earlier connection must have ended, its disconnect line printed."""
        before = len(self.lines())  # the connect line may be out before connect() returns
        sock = self.connect(timeout)
        try:
            start = self.wait_for_line(CONNECTED, timeout, start=before)
            self.send(sock, message)
        finally:
            sock.close()
        end = self.wait_for_line(DISCONNECTED, timeout, start=start)
        return self.lines()[start:end + 1]

    # -- output -----------------------------------------------------------------------------

    def lines(self, start=0):
        """The lines printed so far, from index `start` on, CR LF taken off."""
        with self._cond:
            return [line for _, line in self._lines[start:]]

    def timed_lines(self):
        """(monotonic time of arrival, line) for the lines printed so far."""
        with self._cond:
            return list(self._lines)

    def raw_stdout(self):
        with self._cond:
            return bytes(self._raw)

    def stderr(self):
        with self._cond:
            return bytes(self._stderr)

    def text(self):
        """Everything printed so far, lines joined again with CR LF."""
        return "\r\n".join(self.lines())

    def wait_until(self, predicate, timeout=WAIT_TIMEOUT, what="the expected output"):
        """Waits until predicate(lines) is true; returns its result."""
        deadline = time.monotonic() + timeout
        exited_at = None
        with self._cond:
            while True:
                lines = [line for _, line in self._lines]
                result = predicate(lines)
                if result:
                    return result
                if self._stdout_done:
                    break
                now = time.monotonic()
                if exited_at is None and self.proc.poll() is not None:
                    exited_at = now
                if exited_at is not None and now - exited_at >= EXITED_GRACE:
                    break
                remaining = deadline - now
                if remaining <= 0:
                    break
                self._cond.wait(min(remaining, 0.1))
        if self._stdout_done:
            state = "output ended"
        elif exited_at is not None:
            state = f"the service exited with {self.proc.poll()}"
        else:
            state = f"none within {timeout:g} s"
        raise HarnessError(f"waited for {what}: {state}; lines so far: {lines!r}")

    def wait_for_line(self, line, timeout=WAIT_TIMEOUT, start=0):
        """Waits until `line` appears at index `start` or later; returns its index."""
        def find(lines):
            for index in range(start, len(lines)):
                if lines[index] == line:
                    return index + 1  # truthy even for index 0
            return None
        return self.wait_until(find, timeout, f"line {line!r} from index {start}") - 1

    def wait_for_text(self, text, timeout=WAIT_TIMEOUT):
        """Waits until the output holds `text`, which may span lines (joined by CR LF)."""
        self.wait_until(lambda lines: text in "\r\n".join(lines), timeout, f"text {text!r}")

    def wait_for_match(self, pattern, timeout=WAIT_TIMEOUT):
        """Waits until a regular expression matches the output (lines joined by CR LF);
        returns the match."""
        return self.wait_until(lambda lines: pattern.search("\r\n".join(lines)), timeout,
                               f"a match for {pattern.pattern!r}")

    # -- the stand-in's records -------------------------------------------------------------

    def _records(self):
        try:
            with open(self.log_path, encoding="ascii") as log:
                text = log.read()
        except FileNotFoundError:
            return []
        # Only whole records: the stand-in may be in the middle of writing the last one.
        return [line.split() for line in text[:text.rfind("\n") + 1].splitlines()]

    def loads(self):
        """The variants of the stand-in that were loaded, in order."""
        return [record[1] for record in self._records() if record[0] == "load"]

    def writes(self):
        """Every XInputSetState call, in the order the calls applied their levels, as Write tuples."""
        return [Write(*map(int, record[1:])) for record in self._records() if record[0] == "set"]

    def entered(self, user_index):
        """The (left, right) of the late calls (FAKE_XINPUT_LATE) to one controller, in the order
        they entered the driver."""
        return [(int(record[3]), int(record[4])) for record in self._records()
                if record[0] == "enter" and int(record[2]) == user_index]
