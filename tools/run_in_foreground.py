#!/usr/bin/env python3
"""Runs a program as the terminal's foreground process group, so that the keys that signal
(Ctrl-C, Ctrl-\\) reach it alone and not the make that started it: `make run` uses it, so that
leaving kestrune after a Ctrl-C does not end make with "Interrupt" and status 130.

Usage: run_in_foreground.py PROGRAM [ARGUMENTS...]; the exit status is the program's (128 + n
when signal n ended it). Without a terminal the program simply runs."""
import os
import signal
import sys


def main():
    if len(sys.argv) < 2:
        sys.stderr.write(__doc__.split("\n\n")[1] + "\n")
        return 2
    try:
        terminal = os.isatty(0) and os.tcgetpgrp(0) == os.getpgrp()
    except OSError:
        terminal = False
    if not terminal:
        os.execvp(sys.argv[1], sys.argv[1:])
    # Handing the terminal to another group and back is done from a group that is not the
    # foreground one at that moment: SIGTTOU would stop this process.
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    ours = os.getpgrp()
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        try:
            os.tcsetpgrp(0, os.getpgrp())
        except OSError:
            pass
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        try:
            os.execvp(sys.argv[1], sys.argv[1:])
        except OSError as e:
            sys.stderr.write("%s: %s\n" % (sys.argv[1], e.strerror))
            os._exit(127)
    try:
        os.setpgid(pid, pid)  # whichever of the two runs first, the group exists
    except OSError:
        pass
    # Ctrl-C now goes to the program; this process only waits.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGQUIT, signal.SIG_IGN)
    while True:
        _, status = os.waitpid(pid, os.WUNTRACED)
        if not os.WIFSTOPPED(status):
            break
        # Ctrl-Z: make cannot stop with it, so the program goes on instead of holding the
        # terminal while stopped.
        os.kill(pid, signal.SIGCONT)
    try:
        os.tcsetpgrp(0, ours)
    except OSError:
        pass
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


if __name__ == "__main__":
    sys.exit(main())
