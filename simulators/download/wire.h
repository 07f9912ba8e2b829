// The download protocol as the device sees it: packet sizes, request kinds and table layout.
// Deliberately defined here from the protocol itself, not shared with the library, so that a
// disagreement between the two ends shows up as a failed exchange instead of being hidden.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dlsim {

inline constexpr uint32_t kReqInit = 100;
inline constexpr uint32_t kReqPit = 101;
inline constexpr uint32_t kReqFile = 102;
inline constexpr uint32_t kReqEnd = 103;

inline constexpr uint32_t kResultFailed = 0x80000000u;
inline constexpr uint32_t kEchoRefused = 0xFFFFFFFFu;

inline constexpr size_t kRequestSize = 1024;
inline constexpr size_t kResponseSize = 8;
inline constexpr size_t kAckSize = 8;
inline constexpr size_t kChunkSize = 131072;
inline constexpr size_t kPartSize = 500;

// Handshake pair: the PC greets, the device answers; four bytes each, no terminator on the wire.
inline constexpr char kGreeting[4] = {'K', 'V', 'H', 'I'};
inline constexpr char kReply[4] = {'K', 'V', 'O', 'K'};

// Partition table: a 28-byte header (entry count at offset 4), then 132-byte entries.
inline constexpr size_t kPitHeaderSize = 28;
inline constexpr size_t kPitEntrySize = 132;
inline constexpr size_t kPitCountOffset = 4;
inline constexpr size_t kPitIdentifierOffset = 8;
inline constexpr size_t kPitPartitionNameOffset = 36;
inline constexpr size_t kPitFileNameOffset = 68;
inline constexpr size_t kPitNameSize = 32;

// End-of-group words that tell a modem image from partition data: word 6 is all ones.
inline constexpr uint32_t kModemMarker = 0xFFFFFFFFu;

inline uint32_t LoadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Number of parameter words the PC must send with a request; every byte after them is zero.
// -1: the kind does not exist in the protocol. `readBack` is true between (101,1) and its (101,3)
// and between (102,1) and its (102,3), where sub-kinds 2 and 3 carry other words.
inline int ParameterWords(uint32_t command, uint32_t sub, bool readBack, bool directEnd) {
    switch (command) {
    case kReqInit:
        return sub == 0 ? 0 : sub == 2 ? 1 : -1;
    case kReqPit:
        switch (sub) {
        case 0:
            return 0;
        case 1:
            return 0;
        case 2:
            return 1;
        case 3:
            return readBack ? 0 : 1;
        default:
            return -1;
        }
    case kReqFile:
        switch (sub) {
        case 0:
            return 0;
        case 1:
            return 2;
        case 2:
            return 1;
        case 3:
            return readBack ? 0 : directEnd ? 5 : 8;
        default:
            return -1;
        }
    case kReqEnd:
        return sub <= 1 ? 0 : -1;
    default:
        return -1;
    }
}

// Number of parts a device-to-PC transfer of `size` bytes is cut into.
inline uint32_t PartCount(uint32_t size) {
    return size == 0 ? 0 : static_cast<uint32_t>((size - 1) / kPartSize + 1);
}

} // namespace dlsim
