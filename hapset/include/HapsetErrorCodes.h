/*
 * The codes the Hapset manager keeps in its state's last error (402xxx) and in its database
 * record (502xxx). They are named, with every other code of the kit, in one table in
 * DrovoErrorCodes.h; this header is kept so that its includers need not change.
 */
#ifndef HAPSET_ERROR_CODES_H
#define HAPSET_ERROR_CODES_H

#include "DrovoErrorCodes.h"

#endif
