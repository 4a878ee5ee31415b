// Placing a new large table in memory on several threads.
#pragma once

#include <cstddef>

namespace feed {

// Write zeros over `bytes` bytes at `data`, split over a few threads.  A
// freshly allocated table has no pages yet: the first write to each page
// makes the kernel find and clear one, which on a table of a gigabyte costs
// more than filling it.  Done here side by side, the fills that follow (one
// pass per field) find every page in place.  Small tables are left alone.
void touch_in_parallel(void* data, std::size_t bytes);

}  // namespace feed
