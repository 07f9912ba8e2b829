// Tests of the sandbox's radio files: the daemon's reading rule must give back the values.
#include "sandbox.h"
#include "sim_util.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>

namespace {

// The daemon's rule: at most 32 bytes; CBC; a short last block is decrypted with zeros after
// it, and only its own bytes are kept.
std::string read_like_the_daemon(const std::string& key, const std::string& iv, std::string c) {
    // Bytes beyond 32 are ignored, as the rule above demands, which also keeps the padding length
    // below from going negative.
    c.resize(std::min<size_t>(c.size(), 32));
    size_t n = c.size();
    // With n at most 32 there are at least 16 zeros after the data, so the 16-byte copy stays in
    // bounds even for a short last block. At n = 31, the second block takes 15 real bytes and one
    // zero.
    std::string padded = c + std::string(48 - n, '\0');
    std::string out;
    std::string prev = iv;
    for (size_t i = 0; i < n; i += 16) {
        unsigned char block[16], plain[32];
        std::memcpy(block, padded.data() + i, 16);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0, fin = 0;
        EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_DecryptUpdate(ctx, plain, &len, block, 16);
        EVP_DecryptFinal_ex(ctx, plain + len, &fin);
        EVP_CIPHER_CTX_free(ctx);
        // Stopping at n drops the filler byte: a 15-byte file yields 15 characters although a
        // whole block was decrypted.
        for (size_t k = 0; k < 16 && i + k < n; ++k)
            out += static_cast<char>(plain[k] ^ static_cast<unsigned char>(prev[k]));
        // CBC chains on ciphertext, so the block as read is kept, not the decrypted one.
        prev.assign(reinterpret_cast<const char*>(block), 16);
    }
    return out;
}

TEST(SandboxRadioFiles, ReadBackByTheDaemonsRule) {
    struct Row {
        std::string imei, pn;
        std::string pn_read; // the PN value is filled with zeros to a whole block
    };
    // The IMEI lengths are 15, 16, 31 and 32, covering short and whole last blocks with and
    // without a block before them. The second row also checks that an empty PN leaves no file.
    const Row rows[] = {
        {"354000000000017", "PN00000001", std::string("PN00000001") + std::string(6, '\0')},
        {"3540000000000171", "", ""},
        {"3540000000000171354000000000017", "P", std::string("P") + std::string(15, '\0')},
        {std::string(32, '7'), std::string(32, 'p'), std::string(32, 'p')},
    };
    for (const Row& r : rows) {
        char templ[] = "/tmp/phonesim-sandbox-test.XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        phonesim::SandboxOptions opt;
        opt.root = templ;
        opt.imei = r.imei;
        opt.pn = r.pn;
        phonesim::Sandbox box;
        std::string err;
        ASSERT_TRUE(box.create(opt, &err)) << err;
        std::string key, iv, ahrh, dlnk;
        ASSERT_TRUE(phonesim::read_file(box.path("/data/misc/radio/mgzc"), &key));
        ASSERT_TRUE(phonesim::read_file(box.path("/data/misc/radio/dakl"), &iv));
        ASSERT_TRUE(phonesim::read_file(box.path("/data/misc/radio/ahrh"), &ahrh));
        EXPECT_EQ(key.size(), 16u);
        EXPECT_EQ(iv.size(), 16u);
        // The file must be exactly as long as the value, since the reader learns from the size how
        // many bytes of the last block to keep.
        EXPECT_EQ(ahrh.size(), r.imei.size());
        EXPECT_EQ(read_like_the_daemon(key, iv, ahrh), r.imei);
        bool has_pn = phonesim::read_file(box.path("/data/misc/radio/dlnk"), &dlnk);
        EXPECT_EQ(has_pn, !r.pn.empty());
        if (has_pn) {
            EXPECT_EQ(read_like_the_daemon(key, iv, dlnk), r.pn_read);
        }
        // The root was passed in, so the sandbox does not regard it as its own and the test
        // removes it.
        phonesim::remove_tree(templ);
    }
}

TEST(SandboxRadioFiles, LengthsTheDaemonCannotReadBackAreRefused) {
    // 14 and 1 leave remainders that encrypt_exact cannot handle, while 33 exceeds the 32-byte
    // limit.
    const std::string imeis[] = {"35400000000001", "1", std::string(33, '1')};
    for (const std::string& imei : imeis) {
        char templ[] = "/tmp/phonesim-sandbox-test.XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        phonesim::SandboxOptions opt;
        opt.root = templ;
        opt.imei = imei;
        phonesim::Sandbox box;
        std::string err;
        // The refusal comes after directories and ordinary files have been written, so the tree
        // still has to be removed below.
        EXPECT_FALSE(box.create(opt, &err)) << imei;
        EXPECT_FALSE(err.empty());
        phonesim::remove_tree(templ);
    }
}

} // namespace
