#!/usr/bin/env python3
"""Runs a program under Wine for the tests of a Windows build: in a Wine prefix of the build's
own, served by one persistent Wine server that this launcher starts.

    launcher.py --wine LOADER --wineserver SERVER --dir DIR PROGRAM [ARGUMENT...]
    launcher.py --wine LOADER --wineserver SERVER --dir DIR --start
    launcher.py --wine LOADER --wineserver SERVER --dir DIR --end

CMake writes the options into the build's tests/wine-launch, through which everything starts
Wine: the cross-compiling emulator (GoogleTest discovery and the unit tests), the black-box
harness, scripts/test.sh and the benchmarks. DIR holds:

  prefix/       the Wine prefix, made on first use; kestravel-prefix-made in it marks it whole
  server        pid and start time of the server that a launcher started and made ready
  lock          held by a launcher while it looks at or changes any of this
  prefix.log    what Wine printed while it made the prefix
  server.log    what the server and the Wine system processes it serves print

Before a program runs, the launcher makes sure, under the lock, that the prefix is complete and
that a server it made ready serves it from this network namespace (Wine's server creates the
sockets of its programs, so a server from another namespace would hold the service's port out
of the tests' reach). It then replaces itself with Wine, so that whoever started it waits on
and signals Wine itself. --start only does the first part and says which server serves;
--end ends that server and waits until it has gone.

Nothing of the caller's Wine set-up reaches in: WINEPREFIX is the build's, every other WINE*
variable but WINEDLLOVERRIDES is dropped, and WINEDEBUG is -all.
"""

import fcntl
import os
import shutil
import signal
import subprocess
import sys
import time

MADE = "kestravel-prefix-made"

MAKE_TIMEOUT = 300.0  # wineboot -i: about 6 s here, and its server ends about 5 s later
START_TIMEOUT = 120.0
END_TIMEOUT = 10.0

# For the launcher's own Wine runs, which make the prefix and start the system processes: no
# Mono or Gecko installers (Debian ships neither, and with a display Wine would offer to
# download them), and no menu entries or file associations in the user's home.
OWN_DLL_OVERRIDES = "mscoree,mshtml=;winemenubuilder.exe=d"


class LauncherError(Exception):
    pass


def _process_start(pid):
    """The start time of a process in clock ticks since boot (stat(5) field 22), or None once it
    has gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


def _is_wineserver(pid):
    """Whether a process runs a Wine server binary (a zombie has no executable any more)."""
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe")).startswith("wineserver")
    except OSError:
        return False


def _holds(pid, identity):
    """Whether the process has a descriptor open on the file of (st_dev, st_ino) `identity`.
    The Wine server keeps one on its prefix for as long as it runs."""
    try:
        descriptors = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in descriptors:
        try:
            target = os.stat(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if (target.st_dev, target.st_ino) == identity:
            return True
    return False


def _tail(path, lines=10):
    """The end of a log, to quote in a message."""
    try:
        with open(path, errors="replace") as log:
            text = "".join(log.readlines()[-lines:]).rstrip()
    except OSError:
        return ""
    return f"; the end of {path}:\n{text}" if text else f" ({path} is empty)"


def _network_namespace(pid="self"):
    try:
        return os.readlink(f"/proc/{pid}/ns/net")
    except OSError:
        return None


class Prefix:
    def __init__(self, wine, wineserver, directory):
        self.wine = wine
        self.wineserver = wineserver
        self.dir = os.path.abspath(directory)
        self.path = os.path.join(self.dir, "prefix")
        self.record_path = os.path.join(self.dir, "server")
        self.prefix_log = os.path.join(self.dir, "prefix.log")
        self.server_log = os.path.join(self.dir, "server.log")
        self._lock = None

    # -- the lock ---------------------------------------------------------------------------

    def lock(self):
        """Takes the lock. Python opens it close-on-exec and it is never passed on, so neither
        the server nor Wine inherits it: a descriptor they held would hold the lock for as long
        as they run."""
        os.makedirs(self.dir, exist_ok=True)
        lock_file = open(os.path.join(self.dir, "lock"), "a")
        fcntl.flock(lock_file, fcntl.LOCK_EX)  # a holder's every step is bounded in time
        self._lock = lock_file

    def unlock(self):
        if self._lock is not None:
            self._lock.close()
            self._lock = None

    # -- Wine's environment -----------------------------------------------------------------

    def environment(self, dll_overrides=None):
        env = {name: value for name, value in os.environ.items()
               if not name.startswith("WINE") or name == "WINEDLLOVERRIDES"}
        env["WINEPREFIX"] = self.path
        env["WINEDEBUG"] = "-all"
        if dll_overrides is not None:
            env["WINEDLLOVERRIDES"] = dll_overrides
        return env

    def _run(self, command, log, timeout, what, dll_overrides=OWN_DLL_OVERRIDES):
        """Runs one of the launcher's own Wine commands, its output (and that of any process it
        leaves running) going to `log`."""
        try:
            result = subprocess.run(command, env=self.environment(dll_overrides), stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=log, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise LauncherError(f"{what}: {' '.join(command)} took more than {timeout:g} s"
                                f"{_tail(log.name)}") from None
        except OSError as error:
            raise LauncherError(f"{what}: cannot run {command[0]}: {error}") from None
        if result.returncode != 0:
            raise LauncherError(f"{what}: {' '.join(command)} exited with {result.returncode}"
                                f"{_tail(log.name)}")

    # -- the prefix -------------------------------------------------------------------------

    def is_made(self):
        return os.path.isfile(os.path.join(self.path, MADE))

    def make(self):
        """Makes the prefix afresh, in place of any half-made one."""
        if os.path.lexists(self.path):
            shutil.rmtree(self.path)  # never follows the links in it (dosdevices/z: is /)
        what = f"could not make the Wine prefix {self.path}"
        with open(self.prefix_log, "w") as log:
            self._run([self.wine, "wineboot", "-i"], log, MAKE_TIMEOUT, what)
            # A server of the default kind served that; it ends a few seconds after its last
            # program, and the persistent one can start only once it has.
            self._run([self.wineserver, "-w"], log, MAKE_TIMEOUT, what)
        open(os.path.join(self.path, MADE), "w").close()

    # -- the server -------------------------------------------------------------------------

    def find_server(self):
        """(pid, start time) of the Wine server that serves the prefix now, or None."""
        try:
            prefix = os.stat(self.path)
        except FileNotFoundError:
            return None
        identity = (prefix.st_dev, prefix.st_ino)
        candidates = os.listdir("/proc")
        recorded = self.recorded_server()
        if recorded is not None:
            candidates.insert(0, str(recorded[0]))  # most often the one
        for entry in candidates:
            if entry.isdigit() and _is_wineserver(entry) and _holds(entry, identity):
                start = _process_start(entry)
                if start is not None:
                    return int(entry), start
        return None

    def recorded_server(self):
        """(pid, start time) of the server that a launcher made ready, while it still runs."""
        try:
            with open(self.record_path) as record:
                pid, start = (int(field) for field in record.read().split())
        except (OSError, ValueError):
            return None
        if _process_start(pid) == start and _is_wineserver(pid):
            return pid, start
        return None

    def start_server(self):
        """Starts the persistent server, then has it start Wine's system processes with their
        output going to the log: those processes keep the standard streams of the program that
        starts them, and a test's streams held open would keep CTest waiting."""
        what = f"could not start a Wine server for {self.path}"
        with open(self.server_log, "w") as log:
            self._run([self.wineserver, "-p"], log, START_TIMEOUT, what)
            server = self.find_server()
            if server is None:
                raise LauncherError(f"{what}: `{self.wineserver} -p` succeeded, but no server serves it")
            try:
                self._run([self.wine, "wineboot"], log, START_TIMEOUT, what)
            except LauncherError:
                self.end(server)
                raise
        with open(self.record_path, "w") as record:
            record.write(f"{server[0]} {server[1]}\n")
        return server

    def end(self, server):
        """Ends one server, as `wineserver -k` does (SIGINT, then SIGKILL), but only the process
        that started at the recorded time. Its Wine processes end with it."""
        pid, start = server
        for sig in (signal.SIGINT, signal.SIGKILL):
            if _process_start(pid) != start or not _is_wineserver(pid):
                break
            try:
                os.kill(pid, sig)
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                break
            deadline = time.monotonic() + END_TIMEOUT
            while time.monotonic() < deadline and _process_start(pid) == start and _is_wineserver(pid):
                time.sleep(0.02)
        if _process_start(pid) == start and _is_wineserver(pid):
            raise LauncherError(f"the Wine server {pid} of {self.path} did not end")
        if self.recorded_server() is None:
            try:
                os.remove(self.record_path)
            except FileNotFoundError:
                pass

    def ensure_ready(self):
        """Under the lock: the prefix complete and a server that a launcher made ready serving
        it. Returns (pid, whether this call started it)."""
        if not self.is_made():
            self.end_all()  # a server would hold the half-made prefix open
            self.make()
        server = self.find_server()
        if server is not None:
            if _network_namespace(server[0]) != _network_namespace():
                raise LauncherError(
                    f"the Wine server {server[0]} of {self.path} runs in another network namespace, "
                    f"where the service's sockets would be made; let the run that uses it finish, "
                    f"or end it with the build's tests/wine-launch --end")
            if server == self.recorded_server():
                return server[0], False
            self.end(server)  # not made ready by a launcher (an interrupted start, or by hand)
        stale = self.recorded_server()
        if stale is not None:
            self.end(stale)  # the server of a prefix that has since been removed
        return self.start_server()[0], True

    def end_all(self):
        """Ends the server that a launcher started and any other that serves the prefix;
        returns their pids."""
        ended = []
        for server in (self.recorded_server(), self.find_server()):
            if server is not None and server[0] not in ended:
                self.end(server)
                ended.append(server[0])
        return ended


def _parse(argv):
    options = {}
    while argv[:1] and argv[0] in ("--wine", "--wineserver", "--dir") and len(argv) >= 2:
        options[argv[0][2:]] = argv[1]
        argv = argv[2:]
    if len(options) != 3 or not argv:
        raise LauncherError("usage: launcher.py --wine LOADER --wineserver SERVER --dir DIR "
                            "(--start | --end | PROGRAM [ARGUMENT...])")
    return Prefix(options["wine"], options["wineserver"], options["dir"]), argv


def main(argv):
    prefix, command = _parse(argv)
    prefix.lock()
    try:
        if command == ["--end"]:
            for pid in prefix.end_all():
                print(f"Wine server {pid} of {prefix.path} ended")
            return 0
        pid, started = prefix.ensure_ready()
        if command == ["--start"]:
            print(f"Wine server {pid} {'started for' if started else 'already serves'} {prefix.path}")
            return 0
    finally:
        prefix.unlock()
    os.execve(prefix.wine, [prefix.wine] + command, prefix.environment())


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except LauncherError as error:
        print(f"wine launcher: {error}", file=sys.stderr)
        sys.exit(125)
