// Version of the library, as the host tools print it.
#pragma once
const char* kavo3home_version();
