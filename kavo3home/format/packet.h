// Wire layout of the download protocol: the handshake, 1024-byte requests, 8-byte responses, and
// the constants every protocol step shares. The operations that move them are CDownloadEngine
// members (SendRequest, SendRawBlock, SendFileData in protocol/packet.cpp). Portable code only.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "wire words are little-endian");

constexpr uint32_t REQ_INIT = 100; // session initialisation
constexpr uint32_t REQ_PIT = 101;  // partition table transfer
constexpr uint32_t REQ_FILE = 102; // file data transfer and dump read-back
constexpr uint32_t REQ_END = 103;  // end of session

// Failure marker, as a response result and as the result of SendRequest.
constexpr int32_t RESULT_FAILED = INT32_MIN; // 0x80000000
// Echo of a response by which the device refuses a request.
constexpr uint32_t ECHO_REFUSED = 0xFFFFFFFFu;

constexpr uint32_t CHUNK_SIZE = 131072; // every file-data chunk, also the last of a group
constexpr uint32_t PART_SIZE = 500;     // parts in which the device returns a table or a dump

constexpr size_t REQUEST_PACKET_SIZE = 1024;
constexpr size_t RESPONSE_PACKET_SIZE = 8;
// Words after command and subCommand that a request can carry.
constexpr int REQUEST_MAX_PARAMETERS = 254;

// Sent by the PC; always the whole 1024 bytes, zero after the last parameter.
struct RequestPacket {
    uint32_t command;
    uint32_t subCommand;
    int32_t parameters[REQUEST_MAX_PARAMETERS];
};
static_assert(sizeof(RequestPacket) == REQUEST_PACKET_SIZE);

// Sent by the device.
struct ResponsePacket {
    uint32_t echo;  // command answered, or ECHO_REFUSED
    int32_t result; // meaning depends on the request; RESULT_FAILED: failure
};
static_assert(sizeof(ResponsePacket) == RESPONSE_PACKET_SIZE);

// Number of parts of PART_SIZE in which a block of size bytes comes back: (size - 1) / 500 + 1,
// none for 0 bytes.
constexpr uint32_t PartCount(uint32_t size) {
    return size == 0 ? 0 : (size - 1) / PART_SIZE + 1;
}

// Bytes in part index of a block of size bytes (index below PartCount(size)).
constexpr uint32_t PartLength(uint32_t size, uint32_t index) {
    const uint32_t start = index * PART_SIZE;
    return size - start < PART_SIZE ? size - start : PART_SIZE;
}

// The 4-byte handshake: greeting from the PC, reply from the device.
constexpr char HANDSHAKE_GREETING[] = "KVHI";
constexpr char HANDSHAKE_REPLY[] = "KVOK";
constexpr int HANDSHAKE_BYTES = 4;
