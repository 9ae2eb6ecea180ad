// Whether a Hapset can be played as it is written: what the encoders and the placement would
// refuse or misplace, found before any of it is sent.
#ifndef HAPSET_PLAYABILITY_H
#define HAPSET_PLAYABILITY_H

#include <string>

#include "Hapset.h"

// What is wrong with a Hapset's actions.
struct Unplayable {
    int32_t actions = 0;  // actions with at least one problem
    std::string first;    // the first problem in words, empty when there is none
};

// Looks at every action: a start outside 0 to 255 time units, a location outside the tactors
// commands reach (0 to 64, 65 for a frequency setting), or a location other than 0 outside
// every segment of the Hapset (placement cannot move it onto the controller).
Unplayable FindUnplayable(const Hapset& hapset);

#endif
