#!/usr/bin/env python3
"""Runs a program with a pseudo-terminal of a given width as its standard error (and, with
--both, as its standard output too), and writes everything the terminal received to a file.
Standard output otherwise goes to OUT.stdout. Exits with the program's exit status.

usage: pty_run.py COLUMNS OUT [--both] -- PROGRAM ARGS...
"""
import fcntl
import os
import pty
import struct
import subprocess
import sys
import termios


def main():
    columns, out = int(sys.argv[1]), sys.argv[2]
    rest = sys.argv[3:]
    both = rest[0] == "--both"
    command = rest[rest.index("--") + 1:]
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    # The terminal keeps line feeds as they are, so the bytes compare with what was written.
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    with open(out + ".stdout", "wb") as stdout_file:
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                stdout=slave if both else stdout_file, stderr=slave)
        os.close(slave)
        received = bytearray()
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO once the last writer has closed the terminal
                break
            if not chunk:
                break
            received += chunk
        status = proc.wait()
    with open(out, "wb") as f:
        f.write(received)
    sys.exit(status)


if __name__ == "__main__":
    main()
