#pragma once
// Hands memory the allocator keeps free back to the system. After a large answer (thousands
// of traffic frames, a long history) the allocator would otherwise keep the peak for good.

namespace korvane::util {

// Costs about a millisecond on a heap of some megabytes: call it after rare large work only.
void return_free_memory() noexcept;

}  // namespace korvane::util
