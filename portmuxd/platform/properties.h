// System properties: the phone's cutils property_get.
//
// Host stand-in (properties.cpp): property NAME is the exact content of the file
// $PORTMUXD_ROOT/properties/NAME (nothing stripped), read afresh on every call; a missing file
// is an unset property.
#pragma once

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

// Copies the value (at most PROPERTY_VALUE_MAX - 1 bytes, then a zero) into `value`, which must
// hold PROPERTY_VALUE_MAX bytes. An unset or empty property takes `default_value` when that is
// not null. Returns the length of what was stored.
extern "C" int property_get(const char* key, char* value, const char* default_value);
