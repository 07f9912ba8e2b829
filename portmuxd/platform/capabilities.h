// Process credentials: keep capabilities over the user change, change user, set capability sets.
#pragma once

#include <cstdint>
#include <sys/types.h>

// prctl(PR_SET_KEEPCAPS, value).
int pm_keep_capabilities(int value);
// setuid(uid).
int pm_set_user(uid_t uid);
// capset with header version 0x19980330 (version 1, 32-bit sets) for the calling process.
int pm_set_capabilities_v1(uint32_t effective, uint32_t permitted, uint32_t inheritable);
