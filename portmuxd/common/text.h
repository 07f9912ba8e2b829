// Text helpers that the router and the device manager share. Portable code only; nothing here
// depends on any other part of the daemon.
#pragma once

#include <cstddef>

// Case-insensitive comparison of exactly the first n bytes, both sides lower-cased with the C
// library's table: 0 when equal, otherwise the difference of the first unequal lower-cased
// bytes taken as unsigned values. Every command match of the daemon uses it as a starts-with
// test, after checking that the text holds at least n bytes; it reads n bytes of both sides.
int pm_strnicmp(const char* a, const char* b, size_t n);
