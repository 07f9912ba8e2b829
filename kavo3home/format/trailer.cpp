// The one-click trailer: its magic text and its bytes.
#include "format/trailer.h"

#include <cstring>

// Recognises, marks and converts the one-click trailer. The conversions copy raw bytes without
// judging them, so a caller runs HasMagic on the result of ReadTrailer before using its fields.
bool OneClickTrailer::HasMagic() const {
    for (int i = 0; i < ONE_CLICK_MAGIC_UNITS; ++i) {
        if (magic[i] != ONE_CLICK_MAGIC[i]) {
            return false;
        }
        if (magic[i] == 0) {
            return true;
        }
    }
    return false; // no NUL inside the field; the magic text has one
}

void OneClickTrailer::SetMagic() {
    static_assert(sizeof(ONE_CLICK_MAGIC) <= sizeof(magic));
    // Copies the text with its NUL; units behind it keep their old content, which HasMagic never
    // looks at.
    std::memcpy(magic, ONE_CLICK_MAGIC, sizeof(ONE_CLICK_MAGIC));
}

namespace kavo::trailer {

OneClickTrailer FromBytes(const Bytes& bytes) {
    OneClickTrailer trailer;
    std::memcpy(&trailer, bytes.data(), sizeof trailer);
    return trailer;
}

Bytes ToBytes(const OneClickTrailer& trailer) {
    Bytes bytes;
    std::memcpy(bytes.data(), &trailer, sizeof trailer);
    return bytes;
}

OneClickTrailer ReadTrailer(io::IByteSource& file, uint64_t length) {
    Bytes bytes{};
    // The length test comes first because the subtraction is unsigned: 100 - 352 would wrap to a
    // huge offset.
    if (length >= ONE_CLICK_TRAILER_SIZE &&
        file.Seek(length - ONE_CLICK_TRAILER_SIZE) != io::IByteSource::kSeekFailed)
        file.Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return FromBytes(bytes);
}

} // namespace kavo::trailer
