#include "output/output_state.h"

OutputState output_state;

void reset_output_state() {
    output_state = OutputState{};
}
