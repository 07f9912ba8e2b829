/*
 * Returns a fixed string literal, valid for the whole program run.
 */
#include "engine/version.h"
const char* kavo3home_version() {
    return "0.1.0";
}
