// The daemon's allocator policy: a decision about the whole process, taken at its entry point
// and by nothing else. The API only says when the memory of large answers is free again
// (api::Options::answersFreed); what the process does then is decided here.
#pragma once

namespace tarnwell::memory {

// One malloc arena for the whole process. Call first thing in main, before any thread starts
// allocating: threads that allocated meanwhile would keep arenas of their own.
void SettleAllocator();

// Hands the allocator's free memory back to the system. Safe from any thread.
void ReturnFreeMemory();

}  // namespace tarnwell::memory
