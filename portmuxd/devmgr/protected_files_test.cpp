// Protected radio files: decryption checked against the openssl command line, with the files
// made at test time from a known key, IV and plaintext.
#include "devmgr/devmgr_test_support.h"

namespace devmgr_test {
namespace {

// Checks the identity reply and the decryption beneath it with files encrypted by the openssl
// command line, so the expected bytes do not come from the code under test. The fixture writes the
// key and IV files first, and each test then writes an identity file and compares the reply with
// the known plaintext or with a reference decryption. Tests that change or remove the key or IV
// file hand the equivalent value to the reference.
const std::string kKey = "\x2b\x7e\x15\x16\x28\xae\xd2\xa6\xab\xf7\x15\x88\x09\xcf\x4f\x3c"s;
// The first byte is zero, so without the s suffix the string would be empty.
const std::string kIv = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"s;
// The 15 digits and \x01 fill the first block, and the 16 characters after them the second.
const std::string kPlain = "356938035643809\x01"
                           "PN-0123456789ABC"s; // 32 bytes

class ProtectedFilesTest : public DevmgrTest {
protected:
    // Tests that need another key or IV state overwrite or remove these files afterwards.
    void SetUp() override {
        sb.write(PM_AESKEY_FILE, kKey);
        sb.write(PM_IV_FILE, kIv);
    }
    std::string encrypt(const std::string& plain) {
        // The flag is false to encrypt and true to decrypt. No padding block is added (48 bytes
        // in, 48 out), so callers pass whole blocks.
        return openssl_cbc(sb, false, kKey, kIv, plain);
    }
    // The reference plaintext of a ciphertext file: openssl over the bytes used (at most 32)
    // followed by zero bytes up to whole blocks, cut back to the bytes used.
    std::string reference(const std::string& file, const std::string& key, const std::string& iv) {
        std::string used = file.substr(0, 32);
        // The outer remainder keeps whole blocks as they are: 20 bytes get 12 zero bytes, while 32
        // get none rather than 16.
        std::string padded = used + std::string((16 - used.size() % 16) % 16, '\0');
        if (padded.empty())
            return "";
        return openssl_cbc(sb, true, key, iv, padded).substr(0, used.size());
    }
};

TEST_F(ProtectedFilesTest, IdentityFilesOfEverySize) {
    // The third block makes a file longer than the 32 bytes read; it must not show up in the
    // reply.
    std::string cipher = encrypt(kPlain + std::string(16, 'z')); // 48 bytes
    ASSERT_EQ(cipher.size(), 48u);
    struct Row {
        const char* name;
        size_t file_size;
    };
    for (const Row& r :
         {Row{"empty", 0}, Row{"one partial block", 5}, Row{"one block", 16},
          Row{"block and 4 bytes", 20}, Row{"two blocks", 32}, Row{"longer than 32", 48}}) {
        std::string file = cipher.substr(0, r.file_size);
        sb.write(PM_IMEI_FILE, file);
        std::string expected = reference(file, kKey, kIv);
        EXPECT_EQ(call(pm_reply_imei, "AT+GSN\r"), "AT+GSN\r" + expected) << r.name;
        unsigned char out[PM_PROTECTED_BUF_SIZE];
        std::memset(out, 0, sizeof out);
        // The return value is the number of file bytes used, so the 48-byte file gives 32.
        EXPECT_EQ(pm_read_protected_file(PM_IMEI_FILE, out), static_cast<int>(expected.size()))
            << r.name;
        // Comparing the whole zeroed buffer also shows that nothing was written after the
        // plaintext.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out),
                  expected + std::string(sizeof out - expected.size(), '\0'))
            << r.name;
    }
}

TEST_F(ProtectedFilesTest, TwentyByteFileDecryptsTheTailAsAZeroFilledBlock) {
    std::string cipher = encrypt(kPlain);
    sb.write(PM_IMEI_FILE, cipher.substr(0, 20));
    std::string reply = call(pm_reply_imei, "");
    ASSERT_EQ(reply.size(), 20u);
    EXPECT_EQ(reply.substr(0, 16), kPlain.substr(0, 16));
    // The tail block is the 4 remaining ciphertext bytes and 12 zero bytes, chained to block 1.
    std::string tail_block = cipher.substr(16, 4) + std::string(12, '\0');
    // CBC combines each decrypted block with the ciphertext block before it, so giving block 1 as
    // the IV decrypts block 2 on its own.
    std::string chained = openssl_cbc(sb, true, kKey, cipher.substr(0, 16), tail_block);
    EXPECT_EQ(reply.substr(16), chained.substr(0, 4));
}

TEST_F(ProtectedFilesTest, PlaintextWithZeroByteIsSentWhole) {
    // The literal is split because digits right after \0 would join the escape: \035 is a single
    // character.
    std::string plain = "3569380\0"
                        "35643809"s;
    sb.write(PM_IMEI_FILE, encrypt(plain));
    // A reply measured as a C string would stop after the seven digits before the zero byte.
    EXPECT_EQ(call(pm_reply_imei, "AT+CGSN\r"), "AT+CGSN\r" + plain);
}

TEST_F(ProtectedFilesTest, MissingFiles) {
    std::string cipher = encrypt(kPlain);
    sb.write(PM_IMEI_FILE, cipher);
    struct Row {
        const char* name;
        bool key, iv, identity;
    };
    for (const Row& r : {Row{"no identity file", true, true, false},
                         Row{"no key file: zero key", false, true, true},
                         Row{"no IV file: zero IV", true, false, true},
                         Row{"short key file: zero-filled", true, true, true}}) {
        // Earlier rows remove or shorten these files, so each row starts by writing all three
        // again.
        sb.write(PM_AESKEY_FILE, kKey);
        sb.write(PM_IV_FILE, kIv);
        sb.write(PM_IMEI_FILE, cipher);
        std::string key = kKey, iv = kIv;
        if (!r.key) {
            sb.remove(PM_AESKEY_FILE);
            key = std::string(16, '\0');
        }
        if (!r.iv) {
            sb.remove(PM_IV_FILE);
            iv = std::string(16, '\0');
        }
        // The three flags cannot express a short key file, so this row is picked by its name. The
        // 7 bytes read are kept and the other 9 stay zero.
        if (std::string(r.name).starts_with("short")) {
            sb.write(PM_AESKEY_FILE, kKey.substr(0, 7));
            key = kKey.substr(0, 7) + std::string(9, '\0');
        }
        if (!r.identity)
            sb.remove(PM_IMEI_FILE);
        // Without the identity file the reply is the text passed in and nothing more; a missing
        // key or IV still gives a decrypted reply.
        std::string expected = r.identity ? reference(cipher, key, iv) : "";
        EXPECT_EQ(call(pm_reply_imei, "AT+IMEINUM\r\r\n+IMEINUM: "),
                  "AT+IMEINUM\r\r\n+IMEINUM: " + expected)
            << r.name;
    }
}

TEST_F(ProtectedFilesTest, ChangedKeyTakesEffectAtOnce) {
    sb.write(PM_IMEI_FILE, encrypt(kPlain));
    EXPECT_EQ(call(pm_reply_imei, ""), kPlain);
    std::string other_key(16, '\x11');
    sb.write(PM_AESKEY_FILE, other_key);
    // The key file is read on each decryption, so the new key applies to the very next call.
    EXPECT_EQ(call(pm_reply_imei, ""), reference(encrypt(kPlain), other_key, kIv));
    EXPECT_NE(call(pm_reply_imei, ""), kPlain);
}

TEST_F(ProtectedFilesTest, DecryptWritesExactlyNBytes) {
    std::string cipher = encrypt(kPlain);
    unsigned char in[PM_PROTECTED_BUF_SIZE] = {};
    std::memcpy(in, cipher.data(), 20);
    unsigned char out[PM_PROTECTED_BUF_SIZE];
    // The fill differs from zero, so even zero bytes written past the end would be noticed.
    std::memset(out, 0xA5, sizeof out);
    // The 1 means success and is not a byte count.
    EXPECT_EQ(pm_aes_decrypt(in, out, 20), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), kPlain.substr(0, 16));
    // Decryption works on two whole blocks, 32 bytes, but only the first 20 may reach the output.
    for (size_t i = 20; i < sizeof out; ++i)
        ASSERT_EQ(out[i], 0xA5) << "byte " << i << " written past n";
}

} // namespace
} // namespace devmgr_test
