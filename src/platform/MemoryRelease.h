#pragma once
// Hands memory freed after a burst of jobs back to the system. With a
// thread for each connection being served the allocator keeps an arena per
// busy thread; after a rush of print jobs those stay resident unless returned.
namespace qv {

void ReleaseFreeMemory();
// Few allocator arenas for many short job threads: each arena keeps what its
// threads freed, so one per thread (the default, up to 8 per core) holds far
// more than the jobs need at once. Called once, before any thread starts.
void LimitAllocatorArenas();

}  // namespace qv
