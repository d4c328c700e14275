// The daemon's allocator policy: a decision about the whole process, taken at its entry point
// and by nothing else. The API only says when the memory of large answers is free again
// (api::Options::answersFreed); what the process does then is decided here.
#pragma once

namespace tarnwell::memory {

// At most one malloc arena from now on. The daemon calls it on the API's thread just before
// Start, so that the API's workers, which start there, take no arena of their own; threads that
// allocated before it keep theirs.
void SettleAllocator();

// Hands the allocator's free memory back to the system. Safe from any thread.
void ReturnFreeMemory();

}  // namespace tarnwell::memory
