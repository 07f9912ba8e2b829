// The one-click trailer: the last 352 bytes of a one-click library file, which carry the places
// of its packages and partition table. The engine reads it from its own library file, kavo-oneclick
// writes it. The layout is OneClickTrailer (format/records.h). Portable code only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "format/io.h"
#include "format/records.h"

namespace kavo::trailer {

constexpr int kPackageSlots = 3;
// A slot's name field: at most 65 characters and a NUL.
constexpr size_t kNameBytes = sizeof(OneClickPackage::name);

using Bytes = std::array<uint8_t, ONE_CLICK_TRAILER_SIZE>;

// The trailer held by these bytes.
OneClickTrailer FromBytes(const Bytes& bytes);
// The bytes of a trailer, as they end the library file.
Bytes ToBytes(const OneClickTrailer& trailer);

// The trailer of a file of `length` bytes: its last 352 bytes (all zero when the file is shorter;
// bytes that cannot be read stay zero). Whether it is one is HasMagic's to say.
OneClickTrailer ReadTrailer(io::IByteSource& file, uint64_t length);

} // namespace kavo::trailer
