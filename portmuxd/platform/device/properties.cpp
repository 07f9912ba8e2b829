// Device form of the system properties: property_get comes from the platform's libcutils. This
// file only holds platform/properties.h to the platform's own header: the same declaration and
// the same buffer sizes.
#include "platform/properties.h"

#undef PROPERTY_KEY_MAX
#undef PROPERTY_VALUE_MAX
#include <cutils/properties.h>

static_assert(PROPERTY_KEY_MAX == 32 && PROPERTY_VALUE_MAX == 92);
