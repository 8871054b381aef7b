// reset_query_side: every floor's state back to its initial value.
#include "driver/query_reset.h"

#include "base/session.h"
#include "driver/query_entry.h"
#include "driver/statement_file.h"
#include "eval/expr_eval.h"
#include "lang/actions.h"
#include "lang/help.h"
#include "lang/lexer.h"
#include "lang/macros.h"
#include "lang/parser.h"
#include "lang/show.h"
#include "output/dates.h"
#include "output/devices.h"
#include "output/output_state.h"
#include "output/page_text.h"
#include "output/report_forms.h"
#include "output/row_format.h"
#include "output/text_utils.h"
#include "query/breaks.h"
#include "query/group_file.h"
#include "query/key_access.h"
#include "query/path_walk.h"
#include "query/plan.h"
#include "query/sort_file.h"

// Returns the query side to its start state in one pass, calling a reset or release function where
// a module has one and assigning a freshly built struct elsewhere.
void reset_query_side() {
    // Closes each stacked stream except stdin and frees its entry before the struct is
    // overwritten, since assigning a fresh struct alone would lose the only pointer to them. A
    // runner installed by a test gives way to the default here too.
    reset_statement_files();
    query_entry_state = QueryEntryState{};

    qact_parse_cleanup();
    qmacfree();
    qhelpfree();
    qparser = ParserState{};
    qlexer = LexerState{};
    show_state = ShowState{};

    // Assigning a value-initialised struct takes its defaults from the type itself, so a field
    // added there is reset without a change here.
    qplan = PlanState{};
    qkeyaccess = KeyAccessState{};
    qrun = RunState{};
    qsortstate = SortState{};
    qgroupstate = GroupState{};
    qbreaks = BreakState{};

    expr_eval_state = ExprEvalState{};

    qformfree();
    reset_device_state();
    reset_output_state();
    reset_output_texts();
    reset_text_width();
    row_format_state = RowFormatState{};
    reset_date_settings();

    reset_session_state();
}
