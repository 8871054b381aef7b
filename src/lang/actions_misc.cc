// Statement actions of SHOW, HELP, DEFINE and RUN.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/allocator.h"
#include "base/query_status.h"
#include "base/session.h"
#include "lang/actions_internal.h"
#include "lang/help.h"
#include "lang/lexer.h"
#include "lang/macros.h"
#include "lang/show.h"
#include "output/report_forms.h"

void qact_showitem(QqValue* out, int which, const QqValue* name, const QqValue* qualifier) {
    out->ival = which;
    out->sval = name != nullptr ? q_strdup(name->name) : nullptr;
    out->ptr = qualifier != nullptr ? q_strdup(qualifier->name) : nullptr;
}

void qact_show(int which, QqValue* item) {
    char* name = item->sval;
    char* qualifier = static_cast<char*>(item->ptr);
    item->sval = nullptr;
    item->ptr = nullptr;
    q_status = kStatusShow;
    if (which == TK_MACRO) {
        qshowmac(name);  // takes the name
        name = nullptr;
    } else if (which == TK_FIELD) {
        qshowfld(name, qualifier);
    } else if (which == TK_VIEW) {
        qshowrel(name);
    } else {
        qshowpar(which);
    }
    qdrop_text(name);
    qdrop_text(qualifier);
}

void qact_help(char* name) {
    if (name == nullptr)
        qhelp_statements();
    else
        qlisthelp(name);  // takes the name
    q_status = kStatusHelp;
}

int qact_define(char* name, char* definition, char* description) {
    if (qmacdef(name, definition, description) != 0) return act_fail(kErrNoMemory, 0);
    q_status = kStatusDefine;
    return 0;
}

int qact_using(QqValue* name, QqValue* extension) {
    ActionState& a = qactstate;
    qdrop_text(a.form_name);
    qdrop_text(a.form_extension);
    a.form_extension = nullptr;
    a.form_pos = name->pos;
    // A NAME token carries its text in the token; a string was copied by its own rule.
    if (extension != nullptr) {
        a.form_name = q_strdup(name->name);
        a.form_extension = q_strdup(extension->name);
        if (a.form_name == nullptr || a.form_extension == nullptr)
            return act_fail(kErrNoMemory, name->pos);
    } else {
        a.form_name = name->sval;
        name->sval = nullptr;
    }
    return 0;
}

int qact_using_end() {
    ActionState& a = qactstate;
    if (a.form_name == nullptr) return 0;
    const int st = qforminit(a.form_name, a.form_extension);
    qdrop_text(a.form_name);
    qdrop_text(a.form_extension);
    a.form_name = nullptr;
    a.form_extension = nullptr;
    if (st != 0) return act_fail(st, a.form_pos);
    return 0;
}

int qact640(QqValue* argument) {
    char* text = argument->sval;
    argument->sval = nullptr;
    ParsedQuery& q = qquery;
    if (q.qarg_count >= kMaxProcArgs) {
        qdrop_text(text);
        return act_fail(kErrTooManyArgs, argument->pos);
    }
    q.qproc_args[q.qarg_count++] = text;
    return 0;
}

int qact630(QqValue* run) {
    char* name = run->sval;
    run->sval = nullptr;
    const int32_t pos = run->pos;
    // The arguments belong to this run: a RUN inside the file collects its own.
    char* args[kMaxProcArgs] = {};
    const int32_t count = qquery.qarg_count;
    for (int32_t i = 0; i < count; ++i) {
        args[i] = qquery.qproc_args[i];
        qquery.qproc_args[i] = nullptr;
    }
    qquery.qarg_count = 0;

    std::string file(name, std::min<std::size_t>(std::strlen(name), kMaxRunNameLength));
    file += ".qrf";
    qdrop_text(name);

    const LexerState outer_lexer = qlexer;
    const RunArguments outer_args = qsetrunargs(RunArguments{args, count});
    // The statement-file runner is the driver's, installed when the session was opened.
    const int status = session_state.run_file != nullptr ? session_state.run_file(file.c_str())
                                                         : (q_status = kErrQrfNotFound);
    qlexer = outer_lexer;
    qsetrunargs(outer_args);
    for (int32_t i = 0; i < count; ++i) qdrop_text(args[i]);

    if (status > 0) {
        q_status = status;
        qerrpos = pos;
        return status;
    }
    q_status = kStatusRun;
    return kStatusRun;
}
