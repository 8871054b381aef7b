#!/usr/bin/env python3
"""Terminal behaviour of kestrune, driven through a pseudo-terminal: line editing and recall,
the history file across runs, Ctrl-C at the prompt, the page prompt and the terminal's size.

Run: terminal_test.py --bin BUILD/bin --source SRC [-v]
"""
import argparse
import fcntl
import locale
import os
import pty
import re
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

BIN = None
SOURCE = None
TIMEOUT = 10.0
PAGE_PROMPT = "-- press <return> to continue, or q<return> to quit: "
UP = b"\x1b[A"
CTRL_C = b"\x03"
CTRL_D = b"\x04"


def has_locale(name):
    try:
        locale.setlocale(locale.LC_CTYPE, name)
        return True
    except locale.Error:
        return False
    finally:
        locale.setlocale(locale.LC_CTYPE, "C")


class Terminal:
    """One program on a pseudo-terminal of a given size; output with CR LF read as LF."""

    def __init__(self, args, cwd, env, rows=24, cols=80):
        pid, fd = pty.fork()
        if pid == 0:
            try:
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
                os.chdir(cwd)
                os.execve(args[0], args, env)
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        self.seen = ""  # everything read so far
        self.pos = 0    # where the next expect() starts looking
        self.status = None

    def resize(self, rows, cols):
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

    def send(self, data):
        # A key typed while the line editor is not yet reading meets the terminal in its normal
        # mode (Ctrl-D would be taken as the end of a line there); people are slower than this.
        # Control keys and escape sequences are the ones that mode would take as its own (Ctrl-R
        # reprints the line there, Ctrl-D ends it), so they wait a moment.
        if data[:1] and data[0] < 0x20 and data[:1] != b"\r":
            time.sleep(0.1)
        os.write(self.fd, data)

    def _read(self, deadline):
        left = deadline - time.time()
        if left <= 0:
            return False
        ready, _, _ = select.select([self.fd], [], [], left)
        if not ready:
            return False
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:
            chunk = b""
        if not chunk:
            return None
        self.seen += chunk.decode("latin-1").replace("\r\n", "\n")
        return True

    def expect(self, text):
        """Waits until text appears after the last match; returns the output up to its end."""
        deadline = time.time() + TIMEOUT
        while True:
            at = self.seen.find(text, self.pos)
            if at >= 0:
                start, self.pos = self.pos, at + len(text)
                return self.seen[start:self.pos]
            got = self._read(deadline)
            if not got:
                raise AssertionError("did not see %r; output since the last match:\n%s"
                                     % (text, self.seen[self.pos:]))

    def wait(self):
        """Reads to the end of the output and returns the exit status."""
        deadline = time.time() + TIMEOUT
        while self._read(deadline):
            pass
        while True:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                break
            if time.time() > deadline:
                raise AssertionError("the program did not end; its output:\n" + self.seen)
            time.sleep(0.05)
        os.close(self.fd)
        self.status = os.waitstatus_to_exitcode(status)
        return self.status

    def kill(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
            os.close(self.fd)


class TerminalCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kestrune-tty-")
        run = lambda *a: subprocess.run([os.path.join(BIN, "orvandel"), *a], cwd=self.dir,
                                        check=True, stdout=subprocess.DEVNULL)
        run("compile", os.path.join(SOURCE, "tests/fixtures/catalogue_stock.ddl"), "-o", ".")
        run("init", "stock")
        self.env = {"PATH": BIN + ":/usr/bin:/bin", "HOME": self.dir, "TMPDIR": self.dir,
                    "LANG": "C", "TZ": "UTC", "TERM": "xterm", "DBUSERID": "tty"}
        self.terminals = []

    def tearDown(self):
        for t in self.terminals:
            t.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, rows=24, cols=80, env=None):
        t = Terminal([os.path.join(BIN, "kestrune"), "-n", "-o", "stock"], self.dir,
                     dict(self.env, **(env or {})), rows, cols)
        self.terminals.append(t)
        return t

    def type_line(self, t, text):
        t.send(text.encode() + b"\r")


class LineEditing(TerminalCase):
    def test_arrow_key_recalls_the_line_before_and_emacs_keys_edit_it(self):
        t = self.start()
        t.expect("1 query> ")
        self.type_line(t, 'define one as "item_no";')
        t.expect("2 query> ")
        # Up recalls the define; Ctrl-A, Ctrl-K empty the line; then a line with a typo fixed by
        # moving left (Ctrl-B) and deleting (Ctrl-D under the cursor).
        t.send(UP)
        t.expect('define one as "item_no";')
        t.send(b"\x01\x0b")
        t.send(b"show macro onXe;" + b"\x02\x02\x02" + b"\x04" + b"\r")
        out = t.expect("3 query> ")
        self.assertIn("MACRO NAME : ONE\nDEFINITION : item_no\n", out)
        # Up twice and return runs the recalled statement again.
        t.send(UP + UP)
        t.send(b"\r")
        t.expect("4 query> ")
        self.type_line(t, "show macro one;")
        out = t.expect("5 query> ")
        self.assertIn("DEFINITION : item_no", out)
        self.type_line(t, "end;")
        self.assertEqual(t.wait(), 0)

    def test_ctrl_r_searches_the_history(self):
        t = self.start()
        t.expect("1 query> ")
        self.type_line(t, 'define first as "item_no";')
        t.expect("2 query> ")
        self.type_line(t, "show macro first;")
        t.expect("3 query> ")
        self.type_line(t, 'define second as "descr";')
        t.expect("4 query> ")
        t.send(b"\x12")
        t.send(b"show")
        t.expect("show macro first;")
        t.send(b"\r")
        out = t.expect("5 query> ")
        self.assertIn("DEFINITION : item_no", out)
        self.type_line(t, "end;")
        self.assertEqual(t.wait(), 0)

    def test_interface_commands_and_continuation_lines_go_through_the_statement_editor(self):
        t = self.start()
        t.expect("1 query> ")
        self.type_line(t, "define two")
        t.expect("1+ query> ")
        self.type_line(t, 'as "descr";')
        t.expect("2 query> ")
        self.type_line(t, "*")
        out = t.expect("2 query> ")
        self.assertIn('1 query> define two\nas "descr";\n', out)
        self.type_line(t, "/two/three/")
        t.expect("query> define three\nas \"descr\"\n")
        self.type_line(t, ";")
        t.expect("3 query> ")
        self.type_line(t, "show macro three;")
        out = t.expect("4 query> ")
        self.assertIn("DEFINITION : descr", out)
        t.send(CTRL_D)
        self.assertEqual(t.wait(), 0)

    @unittest.skipUnless(has_locale("C.UTF-8"), "no C.UTF-8 locale")
    def test_characters_of_the_users_character_set_are_typed_and_recalled_as_their_bytes(self):
        t = self.start(env={"LC_ALL": "C.UTF-8"})
        t.expect("1 query> ")
        self.type_line(t, 'define who as "Müller, Zoë";')
        t.expect("2 query> ")
        self.type_line(t, "show macro who;")
        typed = "Müller, Zoë".encode().decode("latin-1")  # the output is read as bytes
        self.assertIn("DEFINITION : " + typed + "\n", t.expect("3 query> "))
        # Recalled from the history, the line holds the same characters: two steps left from
        # its end (Ctrl-E, Ctrl-B twice) is before the closing quote, not inside a character.
        t.send(UP + UP + b"\x05\x02\x02" + "ö".encode() + b"\r")
        t.expect("4 query> ")
        self.type_line(t, "show macro who;")
        edited = "Müller, Zoëö".encode().decode("latin-1")
        self.assertIn("DEFINITION : " + edited + "\n", t.expect("5 query> "))
        self.type_line(t, "end;")
        self.assertEqual(t.wait(), 0)

    def test_history_is_kept_across_two_runs_in_a_private_file(self):
        first = self.start()
        first.expect("1 query> ")
        self.type_line(first, 'define kept as "price";')
        first.expect("2 query> ")
        self.type_line(first, "end;")
        self.assertEqual(first.wait(), 0)
        path = os.path.join(self.dir, ".kestrune_history")
        self.assertTrue(os.path.exists(path))
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

        second = self.start()
        second.expect("1 query> ")
        # The newest line of the first run is end;, the one before it the define.
        second.send(UP + UP + b"\r")
        second.expect("2 query> ")
        self.type_line(second, "show macro kept;")
        out = second.expect("3 query> ")
        self.assertIn("DEFINITION : price", out)
        second.send(CTRL_D)
        self.assertEqual(second.wait(), 0)

    def test_two_sessions_side_by_side_both_keep_their_lines(self):
        first = self.start()
        second = self.start()
        first.expect("1 query> ")
        second.expect("1 query> ")
        self.type_line(first, 'define one as "item_no";')
        first.expect("2 query> ")
        self.type_line(second, 'define two as "descr";')
        second.expect("2 query> ")
        self.type_line(first, 'define three as "price";')
        first.expect("3 query> ")
        first.send(CTRL_D)
        self.assertEqual(first.wait(), 0)
        second.send(CTRL_D)
        self.assertEqual(second.wait(), 0)
        # The file holds the lines of both, in the order they were entered.
        with open(os.path.join(self.dir, ".kestrune_history"), encoding="latin-1") as f:
            lines = [line.replace("\\040", " ") for line in f.read().splitlines()[1:]]
        self.assertEqual(lines, ['define one as "item_no";', 'define two as "descr";',
                                 'define three as "price";'])

    def test_kestrune_history_moves_the_file_and_bounds_its_size(self):
        moved = os.path.join(self.dir, "elsewhere", "hist")
        os.mkdir(os.path.dirname(moved))
        t = self.start(env={"KESTRUNE_HISTORY": moved})
        t.expect("1 query> ")
        for n in range(520):
            self.type_line(t, "define m%d as \"%d\";" % (n, n))
            t.expect("%d query> " % (n + 2))
        t.send(CTRL_D)
        self.assertEqual(t.wait(), 0)
        self.assertFalse(os.path.exists(os.path.join(self.dir, ".kestrune_history")))
        with open(moved, encoding="latin-1") as f:
            lines = [line for line in f.read().splitlines() if line.startswith("define")]
        self.assertEqual(len(lines), 500)
        self.assertTrue(lines[-1].startswith("define\\040m519"), lines[-1])


    def test_a_history_file_that_is_not_one_is_never_read_rewritten_or_made_private(self):
        notes = os.path.join(self.dir, "notes.txt")
        with open(notes, "w") as f:
            f.write("my notes\nkept as they are\n")
        fifo = os.path.join(self.dir, "pipe")
        os.mkfifo(fifo)
        for path, warning in ((notes, "is not a history file"), (fifo, None)):
            with self.subTest(path=os.path.basename(path)):
                os.chmod(path, 0o644)
                t = self.start(env={"KESTRUNE_HISTORY": path})
                out = t.expect("1 query> ")
                if warning:
                    self.assertIn(path + " " + warning, out)
                self.type_line(t, 'define kept as "price";')
                t.expect("2 query> ")
                self.type_line(t, "end;")
                self.assertEqual(t.wait(), 0)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
        with open(notes) as f:
            self.assertEqual(f.read(), "my notes\nkept as they are\n")
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))


class Interrupt(TerminalCase):
    def test_ctrl_c_discards_the_line_being_typed_and_prompts_again(self):
        t = self.start()
        t.expect("1 query> ")
        self.type_line(t, 'define one as "item_no";')
        t.expect("2 query> ")
        t.send(b"show macro bogus")
        t.expect("bogus")
        t.send(CTRL_C)
        t.expect("\n2 query> ")
        self.type_line(t, "show macro one;")
        out = t.expect("3 query> ")
        self.assertIn("DEFINITION : item_no", out)
        # On a continuation line the whole pending statement goes; the last one stays current.
        self.type_line(t, "show macro")
        t.expect("3+ query> ")
        t.send(b"nothing")
        t.send(CTRL_C)
        t.expect("\n3 query> ")
        self.type_line(t, "")
        out = t.expect("3 query> ")
        self.assertIn("2 query> show macro one;", out)
        self.type_line(t, ";")
        out = t.expect("4 query> ")
        self.assertIn("DEFINITION : item_no", out)
        self.type_line(t, "end;")
        self.assertEqual(t.wait(), 0)


class PagePrompt(TerminalCase):
    def define_macros(self, t, count):
        for n in range(count):
            t.expect("%d query> " % (n + 1))
            self.type_line(t, 'define mac%d as "%d";' % (n, n))
        t.expect("%d query> " % (count + 1))

    def test_return_continues_q_quits_and_the_next_statement_runs(self):
        t = self.start()
        self.define_macros(t, 6)
        self.type_line(t, "set length 5;")
        t.expect("8 query> ")
        self.type_line(t, "show macro *;")
        # A page of 5 screen lines: header, headings, two macros, and the prompt on the last.
        out = t.expect(PAGE_PROMPT)
        self.assertIn("PAGE 1   OF MACRO LISTING\nMACRO", out)
        self.assertIn("MAC0", out)
        self.assertIn("MAC1", out)
        self.assertNotIn("MAC2", out)
        t.send(b"\r")
        out = t.expect(PAGE_PROMPT)
        self.assertIn("PAGE 2   OF MACRO LISTING", out)
        self.assertIn("MAC3", out)
        # x then q then return quits: the last character before the newline counts.
        t.send(b"xq\r")
        out = t.expect("9 query> ")
        self.assertNotIn("MAC4", out)
        self.type_line(t, "show macro *;")
        t.expect(PAGE_PROMPT)
        # q and a blank continue.
        t.send(b"q \r")
        out = t.expect(PAGE_PROMPT)
        self.assertIn("PAGE 2   OF MACRO LISTING", out)
        t.send(b"Q\r")
        t.expect("10 query> ")
        self.type_line(t, "end;")
        self.assertEqual(t.wait(), 0)

    def test_ctrl_c_during_a_listing_ends_the_listing_not_the_program(self):
        t = self.start()
        self.define_macros(t, 6)
        self.type_line(t, "set length 5;")
        t.expect("8 query> ")
        self.type_line(t, "show macro *;")
        t.expect(PAGE_PROMPT)
        t.send(CTRL_C)
        out = t.expect("9 query> ")
        self.assertNotIn("MAC2", out)
        self.type_line(t, "show macro mac5;")
        out = t.expect("10 query> ")
        self.assertIn("DEFINITION : 5", out)
        t.send(CTRL_D)
        self.assertEqual(t.wait(), 0)


class TerminalSize(TerminalCase):
    LONG = "price * " * 20 + "1"  # 161 characters

    def listing_line(self, t, statement, number):
        self.type_line(t, statement)
        out = t.expect("%d query> " % number)
        return [line for line in out.split("\n") if line.startswith("WIDE")][0]

    def test_width_and_length_follow_the_terminal_until_set(self):
        t = self.start(rows=8, cols=200)
        t.expect("1 query> ")
        self.type_line(t, 'define wide as "%s";' % self.LONG)
        t.expect("2 query> ")
        # 200 columns: the definition is shown whole (the line holds 199 characters).
        line = self.listing_line(t, "show macro *;", 3)
        self.assertEqual(line, "WIDE".ljust(27) + self.LONG)
        # A resize between statements is followed.
        t.resize(8, 100)
        line = self.listing_line(t, "show macro *;", 4)
        self.assertEqual(len(line), 99)
        # Page length from the rows: 8 screen lines hold the prompt after 7 lines of text.
        # Each line is typed at its prompt: type-ahead would meet the terminal in its normal mode,
        # which echoes it once more before the line editor redraws it.
        for n in range(8):
            self.type_line(t, 'define p%d as "%d";' % (n, n))
            t.expect("%d query> " % (5 + n))
        self.type_line(t, "show macro *;")
        out = t.expect(PAGE_PROMPT)
        lines = out.split("\n")
        self.assertEqual(lines[0], "show macro *;", out)
        # A slow start (the sanitizer build) can meet the line in the terminal's own echo before
        # the line editor shows it again; the page is what follows the last echo.
        while len(lines) > 1 and lines[1] == "show macro *;":
            lines.pop(0)
        self.assertEqual(len(lines[1:-1]), 7, out)
        self.assertEqual(lines[-1], PAGE_PROMPT, out)
        t.send(b"q\r")
        t.expect("13 query> ")
        # SET WIDTH wins over the terminal from then on, also after a resize.
        self.type_line(t, "set width 60;")
        t.expect("14 query> ")
        t.resize(8, 150)
        self.type_line(t, "set length 0;")
        t.expect("15 query> ")
        line = self.listing_line(t, "show macro *;", 16)
        self.assertEqual(len(line), 59)
        self.type_line(t, "end;")
        self.assertEqual(t.wait(), 0)


class LoadProgress(TerminalCase):
    ROWS = 30000

    def test_load_and_check_show_a_progress_line_on_a_terminal_only(self):
        with open(os.path.join(self.dir, "items.csv"), "w") as f:
            f.write("item_no,descr,price,maker,model\n")
            for n in range(self.ROWS):
                f.write("%d,part %d,%d.5,AB,%d\n" % (n, n, n % 100, n % 300))
        tool = os.path.join(BIN, "orvandel")
        t = Terminal([tool, "load", "stock", "item", "items.csv"], self.dir, self.env)
        self.terminals.append(t)
        self.assertEqual(t.wait(), 0)
        line = re.search(r"\rload items.csv: (\d+) rows, (\d+) rows/s, ETA (\d+s|\?)\x1b\[K",
                         t.seen)
        self.assertIsNotNone(line, t.seen)
        self.assertGreater(int(line.group(1)), 0)
        self.assertLessEqual(int(line.group(1)), self.ROWS)
        # The line is erased before the summary.
        self.assertIn("\r\x1b[K", t.seen[line.end():])
        self.assertIn("items.csv: %d item records" % self.ROWS, t.seen)

        t = Terminal([tool, "check", "stock"], self.dir, self.env)
        self.terminals.append(t)
        self.assertEqual(t.wait(), 0)
        self.assertRegex(t.seen, r"\rcheck: \d+ slots, \d+ slots/s, ETA (\d+s|\?)\x1b\[K")

        # Standard error that is not a terminal gets no progress at all.
        done = subprocess.run([tool, "check", "stock"], cwd=self.dir, env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stderr, b"")


class BackslashCommands(TerminalCase):
    """The psql-style commands of the statement editor, and quit / exit, at a terminal."""

    def records_line(self, name, count):
        return "%-20s %-16s %10s\n" % (name, "stock", count)

    def test_backslash_q_quit_and_exit_end_the_program_with_status_0(self):
        for word in ("\\q", "quit", "  EXIT  ", "Quit"):
            t = self.start()
            t.expect("1 query> ")
            self.type_line(t, word)
            self.assertEqual(t.wait(), 0, word)
            self.assertNotIn("error", t.seen, word)

    def test_quit_inside_a_statement_is_statement_text(self):
        t = self.start()
        t.expect("1 query> ")
        self.type_line(t, "show macro")
        t.expect("1+ query> ")
        self.type_line(t, "quit;")
        out = t.expect("2 query> ")
        self.assertIn("No macros defined", out)  # SHOW MACRO ran; the program goes on
        self.type_line(t, "\\q")
        self.assertEqual(t.wait(), 0)

    def test_help_lists_and_d_describes(self):
        t = self.start()
        t.expect("1 query> ")
        self.type_line(t, "\\?")
        out = t.expect("1 query> ")
        for command in ("\\q", "\\d name", "\\timing", "\\o file", "\\i file"):
            self.assertIn("\n" + command, out)
        self.assertIn("Enter ? for the statement editor's interface commands\n", out)
        # Empty database: the record types with no records; the system record is not listed.
        self.type_line(t, "\\d")
        out = t.expect("1 query> ")
        self.assertIn("%-20s %-16s %10s\n" % ("RECORD TYPE", "DATABASE", "RECORDS") +
                      self.records_line("ITEM", 0) + self.records_line("SUPPLIER", 0), out)
        self.assertNotIn("STOCK_SYSTEM", out)
        self.type_line(t, "\\d item")
        out = t.expect("1 query> ")
        self.assertIn("VIEW NAME     : ITEM\n", out)
        self.assertRegex(out, r"ITEM_NO +unique key long\n")
        self.assertIn("OWNER OF SETS : (none)\nMEMBER OF SETS: ALL_ITEMS, SUPPLIES\n", out)
        self.type_line(t, "\\d supplier")
        out = t.expect("1 query> ")
        self.assertIn("OWNER OF SETS : SUPPLIES\nMEMBER OF SETS: (none)\n", out)
        self.type_line(t, "\\d supplies")
        out = t.expect("1 query> ")
        self.assertIn("VIEW TYPE     : Set\n", out)
        self.assertNotIn("OWNER OF SETS", out)
        self.type_line(t, "\\d nothing")
        self.assertIn("view NOTHING is not defined", t.expect("1 query> "))
        self.type_line(t, "\\x")
        self.assertIn("*** error: invalid command \\x; \\? lists the backslash commands",
                      t.expect("1 query> "))
        # HELP without a name lists the statements and points further.
        self.type_line(t, "help;")
        out = t.expect("2 query> ")
        self.assertIn("HELP [name]", out)
        self.assertIn("SELECT cols FROM view", out)
        self.assertIn("HELP name; tells what a name is; SHOW VIEW *; lists the views; \\d", out)
        self.type_line(t, "\\q")
        self.assertEqual(t.wait(), 0)

    def test_timing_output_to_a_file_and_running_a_file(self):
        with open(os.path.join(self.dir, "two.qrf"), "w") as f:
            f.write("define a as \"item_no\";\ndefine b as \"descr\";\n")
        t = self.start()
        t.expect("1 query> ")
        self.type_line(t, "\\timing")
        t.expect("Timing is on.\n1 query> ")
        self.type_line(t, "select item_no from item;")
        out = t.expect("2 query> ")
        self.assertRegex(out, r"\(0 rows, [0-9]+\.[0-9]{3} ms\)\n")
        self.type_line(t, "\\timing")
        t.expect("Timing is off.\n2 query> ")
        self.type_line(t, "\\o listing.txt")
        t.expect("2 query> ")
        self.type_line(t, "show macro *;")
        out = t.expect("3 query> ")
        self.assertNotIn("MACRO LISTING", out)
        self.type_line(t, "\\i two.qrf")
        t.expect("3 query> ")
        self.type_line(t, "show macro *;")
        t.expect("4 query> ")
        self.type_line(t, "\\o")
        t.expect("4 query> ")
        self.type_line(t, "show macro b;")
        self.assertIn("DEFINITION : descr\n", t.expect("5 query> "))
        self.type_line(t, "\\q")
        self.assertEqual(t.wait(), 0)
        with open(os.path.join(self.dir, "listing.txt")) as f:
            listing = f.read()
        self.assertIn("No macros defined\n", listing)
        self.assertIn("A                          item_no\nB                          descr\n",
                      listing)


class MakeRun(TerminalCase):
    def test_ctrl_c_reaches_kestrune_and_not_the_make_that_started_it(self):
        # make run starts kestrune through tools/run_in_foreground.py; the shell here stands in
        # for make, which ends with "Interrupt" and status 130 when it gets the SIGINT too.
        wrapper = os.path.join(SOURCE, "tools", "run_in_foreground.py")
        script = ("trap 'echo parent-interrupted' INT; python3 %s %s -n -o stock; "
                  "echo \"parent-status $?\"" % (wrapper, os.path.join(BIN, "kestrune")))
        t = Terminal(["/bin/sh", "-c", script], self.dir, self.env)
        self.terminals.append(t)
        t.expect("1 query> ")
        t.send(CTRL_C)
        t.expect("1 query> ")
        self.type_line(t, "end;")
        self.assertEqual(t.wait(), 0)
        self.assertIn("parent-status 0", t.seen)
        self.assertNotIn("parent-interrupted", t.seen)


def main():
    global BIN, SOURCE
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--source", required=True)
    args, rest = parser.parse_known_args()
    BIN, SOURCE = os.path.abspath(args.bin), os.path.abspath(args.source)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
