// The device-manager handlers and the helpers they share.
//
// Handler contract: `handler(buf, len)` gets the 300-byte command buffer whose first `len` bytes
// are kept (the echo plus the row's reply prefix). It places its value at `buf + len` and returns
// the number of bytes to send. No handler writes past PM_DEVMGR_BUF_SIZE: a value that would not
// fit is cut. pm_reply_applist writes from offset 0; the two restart handlers never return.
#pragma once

#include "devmgr/devmgr.h"

#include <cstddef>
#include <cstdio>

// Appends up to `n` bytes of `data` at `buf + len`, as many as fit the command buffer, and
// returns the new length.
int pm_devmgr_append(char* buf, int len, const char* data, size_t n);
// The same for a zero-terminated text.
int pm_devmgr_append_text(char* buf, int len, const char* text);

// Identity and versions.
int pm_reply_model(char* buf, int len);
int pm_reply_support_qrx(char* buf, int len);
int pm_reply_product_code(char* buf, int len);
int pm_reply_sw_version(char* buf, int len);
int pm_reply_hidden_sw_version(char* buf, int len);
// Writes the version string into `out` (at least PM_VERSION_STRING_SIZE bytes, zero-terminated)
// and returns its length, at most PM_VERSION_STRING_SIZE - 1.
constexpr int PM_VERSION_STRING_SIZE = 256;
int pm_build_version_string(char* out);

// Connection report.
int pm_reply_devconinfo(char* buf, int len);
// The dispatcher's row for "AT+DEVCONINFO": the PC-suite start broadcasts, then the report.
int pm_reply_devconinfo_after_toru_start(char* buf, int len);

// Device profiles.
struct DevFileInfo {
    FILE* fd;
    char szFileName[50];
    char szPathName[100];
    int nFileNameLen;
    int nPathNameLen;
    int nFileSize;
    int nOffset;
};
extern DevFileInfo gDevFileInfo;
int pm_process_devprofilecategory(char* buf, int len);

// Maintenance and update commands.
int pm_reply_battery_level(char* buf, int len);
int pm_reply_applist(char* buf, int len);
int pm_reply_fota_location(char* buf, int len);
int pm_reply_fota_ready(char* buf, int len);
[[noreturn]] void pm_reboot_for_fota();
[[noreturn]] void pm_reboot_to_download();
// Table forms of the two restarts (the command buffer is not used).
[[noreturn]] int pm_reboot_for_fota_handler(char* buf, int len);
[[noreturn]] int pm_reboot_to_download_handler(char* buf, int len);

// Protected radio files.
// Decrypts `n` bytes from `in` into `out` with AES-128-CBC, key and IV read from their files on
// every call. A partial last block is decrypted as if zero-filled, and only its `n % 16` bytes
// are kept. Returns 1, or -2 (out untouched) when the key schedule cannot be set up.
int pm_aes_decrypt(const unsigned char* in, unsigned char* out, int n);
// Reads up to 32 bytes of the protected file at phone path `path` and decrypts them into `out`
// (zero-filled, at least PM_PROTECTED_BUF_SIZE bytes). Returns the byte count, 0 when the file
// cannot be opened.
constexpr int PM_PROTECTED_BUF_SIZE = 100;
int pm_read_protected_file(const char* path, unsigned char* out);
int pm_reply_imei(char* buf, int len);

// Phone paths of the protected files.
inline constexpr char PM_AESKEY_FILE[] = "/data/misc/radio/mgzc";
inline constexpr char PM_IV_FILE[] = "/data/misc/radio/dakl";
inline constexpr char PM_IMEI_FILE[] = "/data/misc/radio/ahrh";
inline constexpr char PM_PN_FILE[] = "/data/misc/radio/dlnk";
