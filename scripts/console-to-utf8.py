#!/usr/bin/env python3
"""Runs a command and passes its standard output and standard error on as UTF-8.

Usage: console-to-utf8.py ENCODING COMMAND [ARGUMENT...]

The command's two streams are read from pipes and re-encoded from ENCODING (a Python codec
name, such as gbk for code page 936) as each chunk arrives, so every line shows as soon as it
is written. A character cut across two reads is kept until its last byte has come.

Standard input stays the caller's, so the command keeps the terminal: Ctrl-C reaches it
directly, and this process ignores SIGINT to relay what the command prints on its way out.
A SIGTERM sent to this process is passed on to the command. The exit status is the
command's; a command ended by a signal ends this process with the same signal.

Once the command has exited, what it left in the pipes is relayed; end of file is not awaited,
since a helper process the command started may hold the pipes open.
"""

import codecs
import os
import selectors
import signal
import subprocess
import sys

# How long, once the command has exited, a pipe may stay silent before it is given up.
DRAIN_QUIET = 0.2


class Relay:
    """Re-encodes one of the command's streams onto one of ours."""

    def __init__(self, source, target, encoding):
        self.source = source
        self.target = target
        self.decoder = codecs.getincrementaldecoder(encoding)(errors="replace")
        self.target_gone = False

    def feed(self, chunk):
        """Passes a chunk on; an empty chunk is the end of the stream."""
        text = self.decoder.decode(chunk, final=not chunk)
        if not text or self.target_gone:
            return
        data = text.encode("utf-8")
        try:
            while data:
                data = data[os.write(self.target, data):]
        except BrokenPipeError:
            # The reader has gone. Keep draining the command's pipe, so the command runs on
            # and its own writes never block, as if it had been writing there itself.
            self.target_gone = True


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__.split("\n\n")[1] + "\n")
        return 2
    encoding, command = argv[1], argv[2:]
    try:
        codecs.lookup(encoding)
    except LookupError as error:
        sys.stderr.write(f"console-to-utf8.py: {error}\n")
        return 2

    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        # The command itself starts with SIGINT at its default.
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    except OSError as error:
        sys.stderr.write(f"console-to-utf8.py: {command[0]}: {error.strerror}\n")
        return 127

    def pass_on(signum, _frame):
        if proc.poll() is None:
            proc.send_signal(signum)

    signal.signal(signal.SIGTERM, pass_on)

    selector = selectors.DefaultSelector()
    for pipe, target in ((proc.stdout, sys.stdout.fileno()), (proc.stderr, sys.stderr.fileno())):
        source = pipe.fileno()
        os.set_blocking(source, False)
        selector.register(source, selectors.EVENT_READ, Relay(source, target, encoding))

    exited = False
    while selector.get_map():
        ready = selector.select(DRAIN_QUIET if exited else 0.1)
        for key, _ in ready:
            relay = key.data
            try:
                chunk = os.read(relay.source, 65536)
            except BlockingIOError:
                continue
            relay.feed(chunk)
            if not chunk:
                selector.unregister(relay.source)
        if exited and not ready:
            break
        if not exited and proc.poll() is not None:
            exited = True  # go on until the pipes are empty or closed
    for key in list(selector.get_map().values()):
        key.data.feed(b"")  # a cut last character shows as U+FFFD

    code = proc.wait()
    if code < 0:
        signal.signal(-code, signal.SIG_DFL)
        os.kill(os.getpid(), -code)
        return 128 - code
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv))
