# Cross toolchain for portmuxd on 32-bit ARM Linux: Debian's arm-linux-gnueabihf cross
# compilers, with the armhf multiarch OpenSSL and GoogleTest that scripts/deps.sh installs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Libraries and headers from the cross root and from the multiarch folders of the host.
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# pkg-config (which FindOpenSSL asks first) must describe the armhf libraries, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
# qemu-user runs the tests, with the multiarch C library of armhf (libc6:armhf, found through
# /lib/arm-linux-gnueabihf): with the cross C library's folder as its root instead
# (-L /usr/arm-linux-gnueabihf) every forked child crashed at once under qemu 7.2.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
