#!/usr/bin/env python3
"""Runs a command with a pseudo-terminal as its standard input.

Usage: pty_stdin.py command [args...]

What this script reads from its own standard input is typed into the terminal (echo off, so
nothing of it shows); the command's standard output and standard error stay the script's own, so
a session test compares them as usual. The terminal is in canonical mode: the command reads the
typed text one line at a time, as from a user who types ahead. The exit status is the command's.
"""

import os
import pty
import select
import subprocess
import sys
import termios


def main():
    if len(sys.argv) < 2:
        print("usage: pty_stdin.py command [args...]", file=sys.stderr)
        return 2
    typed = sys.stdin.buffer.read()
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[3] &= ~(termios.ECHO | termios.ECHONL)
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    child = subprocess.Popen(sys.argv[1:], stdin=slave, close_fds=True)
    os.close(slave)
    pending = typed
    while True:
        if child.poll() is not None:
            break
        wanted = [master] if pending else []
        readable, writable, _ = select.select([master], wanted, [], 0.1)
        if master in readable:
            try:
                os.read(master, 4096)  # nothing is echoed; drain whatever the line discipline says
            except OSError:
                pass
        if master in writable and pending:
            try:
                n = os.write(master, pending[:512])
                pending = pending[n:]
            except OSError:
                pending = b""
    os.close(master)
    return child.wait()


if __name__ == "__main__":
    sys.exit(main())
