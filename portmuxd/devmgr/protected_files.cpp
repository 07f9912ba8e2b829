// Protected radio files: AES-128-CBC decryption with the key and IV files, and the identity
// handler for "AT+GSN", "AT+CGSN" and "AT+IMEINUM".
#include "devmgr/handlers.h"

#include "platform/log.h"
#include "platform/paths.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kBlock = 16;
constexpr int kMaxCipherBytes = 32;

// Reads up to `n` bytes from the start of the file at phone path `path`; -1 when it cannot be
// opened, else the count (a failed read counts 0).
int read_head(const char* path, unsigned char* out, int n) {
    std::string file = pm_path(path);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, out + got, static_cast<size_t>(n - got));
        if (r <= 0)
            break;
        got += static_cast<int>(r);
    }
    ::close(fd);
    return got;
}

} // namespace

int pm_aes_decrypt(const unsigned char* in, unsigned char* out, int n) {
    unsigned char key[kBlock] = {};
    unsigned char iv[kBlock] = {};
    if (read_head(PM_AESKEY_FILE, key, kBlock) < 0)
        PM_LOG("Error opening file AESKEY_FILE\n");
    if (read_head(PM_IV_FILE, iv, kBlock) < 0)
        PM_LOG("Error opening file IV_FILE\n");
    if (n < 0)
        n = 0;

    int result = 1;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        result = -2;
    } else if (n > 0) {
        // A partial last block is decrypted as the remaining bytes followed by zero bytes; only
        // the remaining count of its plaintext is kept. Plain CBC over the zero-filled blocks
        // gives exactly that.
        int padded = (n + kBlock - 1) / kBlock * kBlock;
        std::vector<unsigned char> cipher(static_cast<size_t>(padded), 0);
        std::vector<unsigned char> plain(static_cast<size_t>(padded) + kBlock, 0);
        std::memcpy(cipher.data(), in, static_cast<size_t>(n));
        int got = 0;
        int tail = 0;
        if (EVP_DecryptUpdate(ctx, plain.data(), &got, cipher.data(), padded) != 1 ||
            EVP_DecryptFinal_ex(ctx, plain.data() + got, &tail) != 1 || got + tail != padded) {
            result = -2;
        } else {
            std::memcpy(out, plain.data(), static_cast<size_t>(n));
        }
        OPENSSL_cleanse(plain.data(), plain.size());
    }
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    return result;
}

int pm_read_protected_file(const char* path, unsigned char* out) {
    unsigned char cipher[PM_PROTECTED_BUF_SIZE] = {};
    int n = read_head(path, cipher, kMaxCipherBytes);
    if (n < 0) {
        PM_LOG("Error opening file %s\n", path);
        return 0;
    }
    pm_aes_decrypt(cipher, out, n);
    return n;
}

int pm_reply_imei(char* buf, int len) {
    unsigned char plain[PM_PROTECTED_BUF_SIZE] = {};
    int n = pm_read_protected_file(PM_IMEI_FILE, plain);
    len = pm_devmgr_append(buf, len, reinterpret_cast<const char*>(plain), static_cast<size_t>(n));
    OPENSSL_cleanse(plain, sizeof plain);
    return len;
}
