// The process's heap after a burst of allocations (a network document decoded, copied and
// applied).
#pragma once

namespace vantra::runtime {

// Gives the pages of freed heap memory back to the system. glibc keeps them resident, between
// the blocks still in use, until asked; and it keeps up to seven freed blocks of each small size
// cached per thread, counted as in use, so that each of them holds its page resident too. Called
// by the thread that did the burst, whose cache this empties; elsewhere (musl, without either)
// there is nothing to do.
void ReleaseFreedMemory();

}  // namespace vantra::runtime
