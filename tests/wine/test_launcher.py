"""The Wine launcher of the Windows tests (launcher.py), from the outside: what a caller's
Wine settings do to it, what it hands back, and a server it must not use.

KESTRAVEL_WINE_LAUNCH names the build's tests/wine-launch (set by CTest)."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

TIMEOUT = 120.0


def launch():
    value = os.environ.get("KESTRAVEL_WINE_LAUNCH")
    if not value:
        raise unittest.SkipTest("KESTRAVEL_WINE_LAUNCH is not set; run this through ctest")
    return value


def server_pid():
    """Has the launcher make its prefix and server ready; returns the server's pid."""
    result = subprocess.run([launch(), "--start"], stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=600, check=True)
    match = re.match(rb"Wine server (\d+) (started for|already serves) ", result.stdout)
    if not match:
        raise AssertionError(f"--start said {result.stdout!r}")
    return int(match.group(1))


class ProgramTest(unittest.TestCase):
    def run_program(self, *arguments, env=None):
        return subprocess.run([launch(), *arguments], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=TIMEOUT)

    def test_caller_wine_settings_do_not_reach_wine(self):
        # Each of these, taken up, would point Wine at another prefix or server, or fail it.
        server = server_pid()
        with tempfile.TemporaryDirectory() as directory:
            caller_prefix = os.path.join(directory, "prefix")
            env = dict(os.environ, WINEPREFIX=caller_prefix, WINESERVER="/bin/false",
                       WINELOADER="/bin/false", WINESERVERSOCKET="99", WINEARCH="win32")
            result = self.run_program("cmd", "/c", "echo", "launched", env=env)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"launched\r\n", b""))
            self.assertEqual(os.listdir(directory), [], "something was made in the caller's prefix")
        self.assertEqual(server_pid(), server)

    def test_exit_status_is_the_programs(self):
        for status in (0, 7):
            with self.subTest(status=status):
                self.assertEqual(self.run_program("cmd", "/c", "exit", str(status)).returncode, status)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root and unshare for a network namespace")
class NetworkNamespaceTest(unittest.TestCase):
    def test_server_of_another_network_namespace_is_not_used(self):
        # The server creates the service's sockets, in its own namespace: they would be out of
        # reach. The launcher says so and leaves that server alone.
        server = server_pid()
        result = subprocess.run(["unshare", "--net", "--", launch(), "cmd", "/c", "echo", "launched"],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 125)
        self.assertEqual(result.stdout, b"")
        self.assertIn(f"the Wine server {server} of ".encode(), result.stderr)
        self.assertIn(b"runs in another network namespace", result.stderr)
        self.assertEqual(server_pid(), server)


if __name__ == "__main__":
    unittest.main()
