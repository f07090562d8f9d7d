// Keeping the agent's resident memory near what it uses: a router has little of it.
#pragma once

namespace fleetd {

// One heap for all threads (glibc would give each short-lived worker an arena that outlives it).
// Called before the first thread starts.
void use_one_heap();

// Gives the pages of freed heap blocks back to the system. glibc keeps them resident while they
// sit between blocks still in use (a run's peak: a parsed CA bundle, a large message); other C
// libraries give them back by themselves, and there this does nothing.
void return_free_memory();

}  // namespace fleetd
