#pragma once
// The memory reserve: a block held from start-up and given back when an
// allocation fails, so that the installer can still tell the user that
// memory ran out.
#include <cstddef>
#include <string>

constexpr size_t UTL_MEMORY_RESERVE_BYTES = 78643200;  // 75 MiB

// Takes the reserve (again, if it was released), clears the low-memory flag
// and installs the handler
// that operator new calls when a request cannot be met: the first call frees
// the reserve and lets the request retry; once the reserve is gone the
// request fails with std::bad_alloc ("bad allocation").
void UTL_memory_init();

// Allocates like malloc; a failure sets the low-memory flag and answers null
// without touching the reserve. Free with std::free.
void* UTL_memory_alloc(size_t bytes);

// True once the reserve was released or a tracked allocation failed.
bool UTL_memory_is_low();

// Frees the reserve if still held. Exactly one of any number of racing
// callers answers true.
bool UTL_memory_release_reserve();
bool UTL_memory_has_reserve();

// Releases the reserve and raises the out-of-memory alert (kind 2): the
// installer ends, or, off the main thread, the calling thread does.
void UTL_memory_out_of_memory();

// The page the out-of-memory alert offers as "Learn More".
std::string UTL_memory_help_url();
