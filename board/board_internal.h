/* Internals of the board services that the unit tests reach. Not part of the
 * interface the update service uses. */
#ifndef BOARD_BOARD_INTERNAL_H
#define BOARD_BOARD_INTERNAL_H

#include "board.h"

namespace board_detail {

/* Frees a state's engine and clears the state (the service never does). */
void Pro_Release(ProState *ptState);

/* Directory of the parameter file; null restores "/mnt/userdata". Drops
 * what the store had loaded, so the next call reads the new place. */
void Para_SetDir(const char *pcDir);

}  // namespace board_detail

#endif
