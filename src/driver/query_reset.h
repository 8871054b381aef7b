// One reset of the whole query side's state, for tests and for a program that starts over
// without ending the process.
#pragma once

// Puts every floor's state struct back to its initial value, top floor first: the statement
// files (closing those still open), the front end's parser, lexer, actions, SHOW state, macros
// and HELP text, the run's plan, key access and read locks, sort, group and break state, the
// evaluator's state, the output settings, texts, devices, row format and date settings, and the
// session settings (the installed statement-file runner stays). The catalogue and the parsed
// query are released by q_close and qfree, not here.
void reset_query_side();
