/* The two sizes of the bionic header that cutils/properties.h takes its own from, for a device
 * build made on a PC with glibc (bionic's values). */
#ifndef PORTMUXD_HOST_SYSTEM_PROPERTIES_H
#define PORTMUXD_HOST_SYSTEM_PROPERTIES_H
#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92
#endif
