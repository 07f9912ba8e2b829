// Test seam for the USB write loop: the write(2) it calls. A port that takes zero bytes cannot
// be made from a real kernel object, so tests put a function here that does.
#pragma once

#include <cstddef>
#include <sys/types.h>

using PmWriteFn = ssize_t (*)(int fd, const void* data, size_t len);

// Null puts write(2) back.
void pm_set_write_fn_for_test(PmWriteFn fn);
