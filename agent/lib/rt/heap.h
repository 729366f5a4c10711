// How the process's heap is run.
#pragma once

namespace quellmar::rt {

// Called once at the start, before other threads exist. On Linux, blocks from MMAP_THRESHOLD bytes up
// (whole lists and tables of the network map) get pages of their own, given back when freed; without
// it glibc raises the threshold after each such block is freed, and the next lists stay in the heap as
// holes that keep their pages. Nothing to do on Windows.
void tune_heap() noexcept;

}  // namespace quellmar::rt
