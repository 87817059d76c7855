#pragma once
// Hands memory freed after a burst of jobs back to the system. With one
// thread per connection the allocator keeps an arena per busy thread; after
// a rush of print jobs those stay resident unless returned.
namespace qv {

void ReleaseFreeMemory();

}  // namespace qv
