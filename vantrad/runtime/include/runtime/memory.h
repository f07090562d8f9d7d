// The process's heap after a burst of allocations (a network document decoded, copied and
// applied).
#pragma once

namespace vantra::runtime {

// Gives the pages of freed heap memory back to the system. glibc keeps them resident, between
// the blocks still in use, until asked; elsewhere (musl) there is nothing to do.
void ReleaseFreedMemory();

}  // namespace vantra::runtime
