"""Kestrune from Python: run query-language statements on Orvandel databases.

    import kestrune
    with kestrune.connect("sample", mode="o") as db:
        cur = db.execute("select surname, salary from employee where salary gt 70000")
        for surname, salary in cur:
            print(surname, salary)

The shape follows DB-API 2.0: connect() gives a Connection, whose cursor() gives a Cursor with
execute(), fetchone(), fetchmany(), fetchall(), iteration, description and rowcount. Statements
are the query language's (SELECT, SET, FIELD, CREATE VIEW, RUN, SHOW, ...), one per execute();
there are no parameters: write values into a statement with quote() for texts, str() for
numbers. Values keep their kinds: int, float, str, datetime.date for columns displayed as
dates, DbAddr for database addresses, None for missing values.

The query side keeps process-wide state, so a process has one open connection at a time, and
that connection one open select: a statement run on any cursor ends the select another cursor
was reading.
"""

import atexit
import collections
import datetime
import os
import time

from . import _kestrune

__all__ = [
    "connect", "quote", "Connection", "Cursor", "DbAddr",
    "Error", "Warning", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
    "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError",
    "STRING", "NUMBER", "DATETIME", "ROWID", "BINARY",
]

apilevel = "2.0"
threadsafety = 0  # one connection per process; threads may not share the module

# Longest text a string literal of the language keeps.
MAX_LITERAL = 511

_NO_MORE_ROWS = -9
_STATEMENT_OUTCOMES = {-1, -2, -3, -4, -5, -6, -7, -8, -9, -11}
_NO_SELECTION = 45
_FETCH_BATCH = 256


# ---- exceptions (DB-API 2.0 hierarchy) ----------------------------------------------------

class Warning(Exception):  # noqa: A001 - the name DB-API gives it
    pass


class Error(Exception):
    """A failed statement or call. q_status is the query status (a positive query error number,
    or the engine's negative status), position the character offset of the error in the
    statement (None when it has none), message the text."""

    def __init__(self, message, q_status=None, position=None, statement=None):
        super().__init__(message)
        self.message = message
        self.q_status = q_status
        self.position = position
        self.statement = statement

    def __str__(self):
        text = self.message
        if self.q_status is not None:
            text = "%s (q_status %d" % (text, self.q_status)
            if self.position is not None:
                text += ", at position %d" % self.position
            text += ")"
        return text


class InterfaceError(Error):
    pass


class DatabaseError(Error):
    pass


class DataError(DatabaseError):
    pass


class OperationalError(DatabaseError):
    pass


class IntegrityError(DatabaseError):
    pass


class InternalError(DatabaseError):
    pass


class ProgrammingError(DatabaseError):
    pass


class NotSupportedError(DatabaseError):
    pass


# Query errors that are no mistake of the statement.
_OPERATIONAL = {14}  # insufficient memory
_DATA = {79}         # divide by zero


def _query_error(status, position, message, statement):
    cls = ProgrammingError
    if status in _OPERATIONAL:
        cls = OperationalError
    elif status in _DATA:
        cls = DataError
    return cls(message or "query error %d" % status, status, position, statement)


# ---- values --------------------------------------------------------------------------------

class DbAddr(collections.namedtuple("DbAddr", "file slot")):
    """A database address: the file number within its database and the slot number."""

    __slots__ = ()

    def __int__(self):
        return (self.file << 56) | self.slot

    def __str__(self):
        return "[%d:%d]" % (self.file, self.slot)

    @classmethod
    def from_int(cls, value):
        return cls(value >> 56, value & ((1 << 56) - 1))


_kestrune.set_dbaddr_type(DbAddr)


@atexit.register
def _close_at_exit():
    """A session still open when the interpreter ends is closed: its work files are deleted."""
    if _kestrune.is_open():
        _kestrune.close()


class _TypeObject:
    def __init__(self, *codes):
        self.codes = frozenset(codes)

    def __eq__(self, other):
        return other in self.codes

    def __ne__(self, other):
        return other not in self.codes

    def __hash__(self):
        return hash(self.codes)


# DB-API constructors; there are no parameters to pass them to, but they name the kinds.
Date = datetime.date
Time = datetime.time
Timestamp = datetime.datetime
Binary = bytes


def DateFromTicks(ticks):  # noqa: N802 - DB-API names
    return Date(*time.localtime(ticks)[:3])


STRING = _TypeObject("str")
NUMBER = _TypeObject("int", "float")
DATETIME = _TypeObject("date")
ROWID = _TypeObject("dbaddr")
BINARY = _TypeObject()

# Date display formats 1-6 name a day; 7-11 show times, month and weekday numbers.
_DAY_FORMATS = range(1, 7)


def _type_code(fmt, decimals):
    if fmt in ("i", "s", "l", "T"):
        return "int"
    if fmt in ("F", "f", "X", "M"):
        return "float"
    if fmt == "c":
        return "str"
    if fmt == "D":
        return "date" if decimals in _DAY_FORMATS else "int"
    if fmt == "d":
        return "dbaddr"
    return None


def quote(text):
    """The text as a string literal of the query language, e.g. quote('Rossi') -> '"Rossi"'.

    The language has no escapes inside a literal: it is closed by the quote character that
    opened it. So a text is enclosed in double quotes, or in single quotes when it holds a
    double quote; a text holding both, a NUL character, or more than MAX_LITERAL bytes cannot
    be written as a literal and raises ValueError (nothing is cut or changed silently)."""
    if not isinstance(text, str):
        raise TypeError("quote() takes a str, not %s" % type(text).__name__)
    if "\0" in text:
        raise ValueError("a literal cannot hold a NUL character")
    if len(text.encode("utf-8", "surrogateescape")) > MAX_LITERAL:
        raise ValueError("a literal holds at most %d bytes" % MAX_LITERAL)
    if '"' not in text:
        return '"' + text + '"'
    if "'" not in text:
        return "'" + text + "'"
    raise ValueError("a text holding both quote characters cannot be written as a literal")


def _check_single_statement(statement):
    """Refuses text after the statement's ';' (d_query would ignore it without a word)."""
    quote_char = None
    for i, c in enumerate(statement):
        if quote_char is not None:
            if c == quote_char:
                quote_char = None
        elif c in "\"'":
            quote_char = c
        elif c == ";":
            if statement[i + 1:].strip():
                raise ProgrammingError("execute() runs one statement; text follows its ';'",
                                       None, i, statement)
            return


# ---- connection and cursor -----------------------------------------------------------------

_NO_USER_ID = -34  # the engine's status for an open without a user id


def _work_dictionary_dir():
    """The directory of the work dictionary kestrune.dbd shipped with this module, when the
    query side would not find one by itself (QDBPATH unset, none in the working directory)."""
    if os.environ.get("QDBPATH") or os.path.exists("kestrune.dbd"):
        return None
    here = os.path.dirname(os.path.abspath(__file__))
    return here if os.path.exists(os.path.join(here, "kestrune.dbd")) else None


def connect(name, mode="s", user=None, path=None):
    """Opens database `name` (several: names separated by ';') and returns a Connection.

    mode: "o" one-user, "s" shared (the default, as for the kestrune program; it needs the
    lock-manager service), "x" exclusive. user: the user id (DBUSERID) the work files are named
    after; None takes DBUSERID (a one-user open falls back to the query side's own id).
    path: the directory of the database, when it is not the working directory. The database's
    start-up statement file (NAME.qif) runs as it does for the program."""
    if not isinstance(name, str) or not name:
        raise InterfaceError("connect() needs a database name")
    if mode not in ("o", "s", "x"):
        raise InterfaceError("mode must be 'o', 's' or 'x', not %r" % (mode,))
    if _kestrune.is_open():
        raise InterfaceError("a kestrune connection is already open in this process; "
                             "close it before connecting again")
    names = name
    if path:
        names = ";".join(os.path.join(path, n) for n in name.split(";"))
    status, errors = _kestrune.open(names, mode, user, _work_dictionary_dir())
    if status != 0:
        message = "cannot open database %s: %s" % (names, errors or "engine status %d" % status)
        if status == _NO_USER_ID and mode != "o" and not user and not os.environ.get("DBUSERID"):
            message += ("; shared and exclusive opens need a user id: give user=... or set "
                        "DBUSERID, or connect with mode='o'")
        raise OperationalError(message, status)
    conn = Connection(name)
    try:
        conn._run("set output null", None)
    except Error:
        conn.close()
        raise
    return conn


class Connection:
    def __init__(self, name):
        self.name = name
        self._closed = False
        self._reader = None  # the cursor whose select is open

    # Exceptions as attributes, as DB-API suggests.
    Error = Error
    Warning = Warning
    InterfaceError = InterfaceError
    DatabaseError = DatabaseError
    DataError = DataError
    OperationalError = OperationalError
    IntegrityError = IntegrityError
    InternalError = InternalError
    ProgrammingError = ProgrammingError
    NotSupportedError = NotSupportedError

    @property
    def closed(self):
        return self._closed

    def _check(self):
        if self._closed:
            raise InterfaceError("the connection is closed")

    def cursor(self):
        self._check()
        return Cursor(self)

    def execute(self, statement):
        """Runs one statement on a new cursor and returns the cursor."""
        cur = self.cursor()
        cur.execute(statement)
        return cur

    def commit(self):
        """Nothing to commit: the query side only reads the database."""
        self._check()

    def rollback(self):
        self._check()
        raise NotSupportedError("the query side only reads: there is nothing to roll back")

    def _end_reader(self):
        if self._reader is not None:
            reader, self._reader = self._reader, None
            reader._open = False
            reader._ended_by_other = True
            _kestrune.discard()

    def _run(self, statement, cursor):
        """Runs a statement; returns its q_status. Raises for a failed one."""
        self._check()
        if not isinstance(statement, str):
            raise TypeError("a statement is a str")
        _check_single_statement(statement)
        self._end_reader()
        status, position, message, errors = _kestrune.query(statement)
        if status > 0:
            if errors:
                message = "%s: %s" % (message, errors) if message else errors
            raise _query_error(status, position, message, statement)
        if status < 0 and (errors or status not in _STATEMENT_OUTCOMES):
            raise OperationalError(errors or "engine status %d" % status, status, None, statement)
        return status

    def close(self):
        if self._closed:
            return
        self._end_reader()
        self._closed = True
        result = _kestrune.close()
        if result is not None and result[0] != 0:
            raise OperationalError(result[1] or "close failed", result[0])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


class Cursor:
    arraysize = 1

    def __init__(self, connection):
        self.connection = connection
        self.description = None
        self.rowcount = -1
        self._open = False
        self._ended_by_other = False
        self._dates = ()
        self._buffer = collections.deque()
        self._delivered = 0
        self._closed = False

    def execute(self, statement):
        """Runs one statement. After a select, rows are read with the fetch calls or by
        iterating; other statements have no rows (description None)."""
        if self._closed:
            raise InterfaceError("the cursor is closed")
        self._reset()
        self.connection._run(statement, self)
        columns = _kestrune.columns()
        if columns is not None:
            self.description = tuple(
                (heading.strip(), _type_code(fmt, decimals), width, None, None,
                 decimals if fmt in ("F", "f", "X", "M") else None, True)
                for heading, fmt, width, decimals in columns)
            self._dates = tuple(d[1] == "date" for d in self.description)
            self._open = True
            self.connection._reader = self
        return self

    def _reset(self):
        if self._open:
            self.connection._end_reader()
        self._open = False
        self._ended_by_other = False
        self.description = None
        self.rowcount = -1
        self._buffer.clear()
        self._delivered = 0

    def _fill(self, n):
        """Reads up to n more rows of the open select into the buffer."""
        if not self._open:
            return
        rows, status, errors = _kestrune.fetch(n, self._dates)
        self._buffer.extend(rows)
        if status == 0:
            return
        self._open = False
        if self.connection._reader is self:
            self.connection._reader = None
        self.rowcount = self._delivered + len(self._buffer)
        if status == _NO_MORE_ROWS:
            return
        if status > 0:
            message = _kestrune.message(status) or "query error %d" % status
            if errors:
                message = "%s: %s" % (message, errors)
            raise _query_error(status, None, message, None)
        raise OperationalError(errors or "engine status %d" % status, status)

    def _check_rows(self):
        if self._closed:
            raise InterfaceError("the cursor is closed")
        if self.description is None:
            raise ProgrammingError("the last statement gave no rows")
        if self._ended_by_other and not self._buffer:
            raise InterfaceError("a later statement on this connection ended the select")

    def _take(self):
        row = self._buffer.popleft()
        self._delivered += 1
        return row

    def fetchone(self):
        self._check_rows()
        if not self._buffer:
            self._fill(1)
        return self._take() if self._buffer else None

    def fetchmany(self, size=None):
        self._check_rows()
        size = self.arraysize if size is None else size
        while len(self._buffer) < size and self._open:
            self._fill(size - len(self._buffer))
        return [self._take() for _ in range(min(size, len(self._buffer)))]

    def fetchall(self):
        self._check_rows()
        while self._open:
            self._fill(_FETCH_BATCH)
        rows = list(self._buffer)
        self._delivered += len(rows)
        self._buffer.clear()
        return rows

    def __iter__(self):
        self._check_rows()
        return self

    def __next__(self):
        self._check_rows()
        if not self._buffer:
            self._fill(_FETCH_BATCH)
        if not self._buffer:
            raise StopIteration
        return self._take()

    def setinputsizes(self, sizes):
        pass

    def setoutputsize(self, size, column=None):
        pass

    def close(self):
        if self._closed:
            return
        if self._open and self.connection._reader is self:
            self.connection._end_reader()
        self._open = False
        self._buffer.clear()
        self._closed = True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
