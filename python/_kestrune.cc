// _kestrune: the thin C layer of the Python module `kestrune` over the query interface of
// kestrune.h (q_open, d_query, q_colinfo, q_nextval, q_close). The DB-API shape (connections,
// cursors, exceptions) lives in kestrune/__init__.py; this layer keeps the process-wide session,
// converts external values into Python objects and collects the engine's error lines, which
// would otherwise go to standard error, so that they can be raised with the statement's error.
//
// Written against Python's C API directly: the layer is a handful of functions over a C
// interface, and the only build dependency is Python's own headers (python3-dev).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <datetime.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kestrune.h"
#include "orvandel.h"

// ExternalValue as kestrune.h gives it to C programs (C++ code of the tree takes it from the
// query side's headers, which this module does not include).
namespace {

union ValueWord {
    int32_t ival;
    int64_t lval;
    double dval;
    uint64_t dba;
    char* sval;
};
struct Value {
    ValueWord value;
    char letter;
    char unused[7];
};
static_assert(sizeof(Value) == 16, "ExternalValue is 16 bytes");

// Room for the values of one row: a select has at most this many columns.
constexpr int kMaxColumns = 1024;

struct ModuleState {
    bool open = false;
    std::string engine_errors;        // engine error lines since the last take
    PyObject* dbaddr_type = nullptr;  // kestrune.DbAddr, set by the Python layer
    std::vector<Value> values = std::vector<Value>(kMaxColumns);
};
ModuleState state;

void collect_engine_error(int status, const char* message) {
    if (!state.engine_errors.empty()) state.engine_errors += "\n";
    state.engine_errors += message != nullptr ? message : "";
    (void)status;
}

// Sets an environment variable for the length of a call and puts the old value back.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (value == nullptr) return;
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        ::setenv(name, value, 1);
        set_ = true;
    }
    ~ScopedEnv() {
        if (!set_) return;
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::string old_;
    bool had_ = false;
    bool set_ = false;
};

PyObject* take_errors() {
    PyObject* text = PyUnicode_DecodeUTF8(
        state.engine_errors.data(), static_cast<Py_ssize_t>(state.engine_errors.size()), "replace");
    state.engine_errors.clear();
    return text;
}

// open(names, mode, user, qdbpath) -> (status, engine error text). Status 0 is an open session.
PyObject* py_open(PyObject*, PyObject* args) {
    const char* names = nullptr;
    const char* mode = nullptr;
    const char* user = nullptr;
    const char* qdbpath = nullptr;
    if (!PyArg_ParseTuple(args, "sszz", &names, &mode, &user, &qdbpath)) return nullptr;
    if (state.open) {
        PyErr_SetString(PyExc_RuntimeError, "a kestrune session is already open in this process");
        return nullptr;
    }
    if (std::strlen(mode) != 1 || std::strchr("osx", mode[0]) == nullptr) {
        PyErr_SetString(PyExc_ValueError, "mode must be 'o', 's' or 'x'");
        return nullptr;
    }
    state.engine_errors.clear();
    d_set_dberr(collect_engine_error);
    int status = 0;
    // The engine keeps the user id of an earlier session of this process; a given one replaces
    // it.
    if (user != nullptr) status = d_dbuserid(user);
    if (status == 0) {
        ScopedEnv u("DBUSERID", user);
        ScopedEnv q("QDBPATH", qdbpath);
        status = q_open(names, mode[0]);
    }
    if (status == 0) {
        state.open = true;
    } else {
        d_set_dberr(nullptr);
    }
    PyObject* errors = take_errors();
    return Py_BuildValue("(iN)", status, errors);
}

PyObject* py_close(PyObject*, PyObject*) {
    if (!state.open) Py_RETURN_NONE;
    const int status = q_close();
    state.open = false;
    d_set_dberr(nullptr);
    PyObject* errors = take_errors();
    return Py_BuildValue("(iN)", status, errors);
}

PyObject* py_is_open(PyObject*, PyObject*) {
    return PyBool_FromLong(state.open ? 1 : 0);
}

bool require_open() {
    if (state.open) return true;
    PyErr_SetString(PyExc_RuntimeError, "no kestrune session is open");
    return false;
}

// query(statement) -> (q_status, position, message or None, engine error text)
PyObject* py_query(PyObject*, PyObject* args) {
    const char* text = nullptr;
    Py_ssize_t length = 0;
    if (!PyArg_ParseTuple(args, "s#", &text, &length)) return nullptr;
    if (!require_open()) return nullptr;
    if (std::strlen(text) != static_cast<size_t>(length)) {
        PyErr_SetString(PyExc_ValueError, "a statement cannot hold a NUL character");
        return nullptr;
    }
    state.engine_errors.clear();
    int32_t position = 0;
    const char* message = nullptr;
    const int status = d_query(text, &position, &message);
    PyObject* msg = message != nullptr
                        ? PyUnicode_DecodeUTF8(
                              message, static_cast<Py_ssize_t>(std::strlen(message)), "replace")
                        : (Py_INCREF(Py_None), Py_None);
    PyObject* errors = take_errors();
    return Py_BuildValue("(iiNN)", status, static_cast<int>(position), msg, errors);
}

// columns() -> list of (heading, format letter, width, decimals), or None without an open select.
PyObject* py_columns(PyObject*, PyObject*) {
    if (!require_open()) return nullptr;
    KestruneColumnInfo info;
    if (q_colinfo(0, &info) == 45) Py_RETURN_NONE;
    PyObject* list = PyList_New(0);
    if (list == nullptr) return nullptr;
    for (int32_t n = 0; q_colinfo(n, &info) == 0; ++n) {
        const char format[2] = {info.format, '\0'};
        PyObject* item = Py_BuildValue(
            "(Nsii)",
            PyUnicode_DecodeUTF8(info.heading, static_cast<Py_ssize_t>(std::strlen(info.heading)),
                                 "replace"),
            format, static_cast<int>(info.width), static_cast<int>(info.decimals));
        if (item == nullptr || PyList_Append(list, item) != 0) {
            Py_XDECREF(item);
            Py_DECREF(list);
            return nullptr;
        }
        Py_DECREF(item);
    }
    return list;
}

// A date value as datetime.date; None when it names no day; the number itself when the date mode
// gives a day no datetime.date can hold.
PyObject* date_value(int64_t v) {
    int32_t year = 0, month = 0, day = 0;
    q_splitdate(v, &year, &month, &day);
    if (month == 0 || day == 0) Py_RETURN_NONE;
    PyObject* d = PyDate_FromDate(year, month, day);
    if (d != nullptr) return d;
    PyErr_Clear();
    return PyLong_FromLongLong(v);
}

PyObject* to_python(const Value& v, bool is_date) {
    switch (v.letter) {
        case 'i':
            return is_date ? date_value(v.value.ival) : PyLong_FromLong(v.value.ival);
        case 'l':
            return is_date ? date_value(v.value.lval) : PyLong_FromLongLong(v.value.lval);
        case 'F':
            return PyFloat_FromDouble(v.value.dval);
        case 'c':
            if (v.value.sval == nullptr) Py_RETURN_NONE;
            return PyUnicode_DecodeUTF8(v.value.sval,
                                        static_cast<Py_ssize_t>(std::strlen(v.value.sval)),
                                        "surrogateescape");
        case 'd': {
            if (v.value.dba == 0) Py_RETURN_NONE;
            int file = 0;
            int64_t slot = 0;
            (void)d_decode_dba(v.value.dba, &file, &slot);
            return PyObject_CallFunction(state.dbaddr_type, "iL", file,
                                         static_cast<long long>(slot));
        }
        default:
            Py_RETURN_NONE;
    }
}

// fetch(limit, date_columns) -> (rows, status): up to limit rows as tuples; status 0 while the
// select may have more rows, -9 when it has ended (the query is then reset), or a query error.
// Break rows of CALCULATE are passed over: they are no rows of the result.
PyObject* py_fetch(PyObject*, PyObject* args) {
    Py_ssize_t limit = 0;
    PyObject* dates = nullptr;
    if (!PyArg_ParseTuple(args, "nO", &limit, &dates)) return nullptr;
    if (!require_open()) return nullptr;
    if (state.dbaddr_type == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "_kestrune.set_dbaddr_type was not called");
        return nullptr;
    }
    KestruneColumnInfo info;
    int32_t ncols = 0;
    while (q_colinfo(ncols, &info) == 0) ++ncols;
    if (ncols > kMaxColumns) {
        PyErr_SetString(PyExc_RuntimeError, "the select has more columns than the module takes");
        return nullptr;
    }
    std::vector<char> is_date(static_cast<size_t>(ncols), 0);
    PyObject* seq = PySequence_Fast(dates, "date_columns must be a sequence");
    if (seq == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq) && i < ncols; ++i)
        is_date[static_cast<size_t>(i)] =
            PyObject_IsTrue(PySequence_Fast_GET_ITEM(seq, i)) == 1 ? 1 : 0;
    Py_DECREF(seq);

    PyObject* rows = PyList_New(0);
    if (rows == nullptr) return nullptr;
    state.engine_errors.clear();
    int status = 0;
    while (PyList_GET_SIZE(rows) < limit) {
        int32_t count = 0;
        status = q_nextval(&count, reinterpret_cast<ExternalValue*>(state.values.data()));
        if (status == KESTRUNE_BREAK_ROWS) continue;
        if (status != 0) break;
        PyObject* row = PyTuple_New(count);
        if (row == nullptr) {
            Py_DECREF(rows);
            return nullptr;
        }
        for (int32_t i = 0; i < count; ++i) {
            PyObject* v = to_python(state.values[static_cast<size_t>(i)],
                                    i < ncols && is_date[static_cast<size_t>(i)] != 0);
            if (v == nullptr) {
                Py_DECREF(row);
                Py_DECREF(rows);
                return nullptr;
            }
            PyTuple_SET_ITEM(row, i, v);
        }
        const int appended = PyList_Append(rows, row);
        Py_DECREF(row);
        if (appended != 0) {
            Py_DECREF(rows);
            return nullptr;
        }
    }
    PyObject* errors = take_errors();
    return Py_BuildValue("(NiN)", rows, status, errors);
}

// discard(): ends the open select, so that the session is ready for the next statement.
PyObject* py_discard(PyObject*, PyObject*) {
    if (!require_open()) return nullptr;
    (void)q_endselect();
    state.engine_errors.clear();
    Py_RETURN_NONE;
}

// message(status) -> the text of a query error number, or None.
PyObject* py_message(PyObject*, PyObject* args) {
    int status = 0;
    if (!PyArg_ParseTuple(args, "i", &status)) return nullptr;
    const char* text = q_errmsg(status);
    if (text == nullptr) Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
}

PyObject* py_set_dbaddr_type(PyObject*, PyObject* args) {
    PyObject* type = nullptr;
    if (!PyArg_ParseTuple(args, "O", &type)) return nullptr;
    Py_INCREF(type);
    Py_XSETREF(state.dbaddr_type, type);
    Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"open", py_open, METH_VARARGS, "open(names, mode, user, qdbpath) -> (status, engine errors)"},
    {"close", py_close, METH_NOARGS, "close() -> (status, engine errors), or None"},
    {"is_open", py_is_open, METH_NOARGS, "is_open() -> bool"},
    {"query", py_query, METH_VARARGS,
     "query(statement) -> (q_status, position, message, engine errors)"},
    {"columns", py_columns, METH_NOARGS,
     "columns() -> [(heading, format, width, decimals)], or None without an open select"},
    {"fetch", py_fetch, METH_VARARGS,
     "fetch(limit, date_columns) -> (rows, status, engine errors)"},
    {"discard", py_discard, METH_NOARGS, "discard(): ends the open select"},
    {"message", py_message, METH_VARARGS, "message(status) -> text of a query error, or None"},
    {"set_dbaddr_type", py_set_dbaddr_type, METH_VARARGS, "set_dbaddr_type(type)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_kestrune",
    "The C layer of the kestrune module.",
    -1,
    kMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__kestrune(void) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) return nullptr;
    return PyModule_Create(&kModule);
}
