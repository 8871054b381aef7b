// The parsed query of the statement under way: filled by the statement actions, read by the
// planner, the run, the evaluator and the output.
#include "base/query_structs.h"

ParsedQuery qquery;
