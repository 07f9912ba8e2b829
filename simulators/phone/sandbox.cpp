// The phone's file system in a sandbox directory.
#include "sandbox.h"

#include "sim_util.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace phonesim {

namespace {

// Builds a directory tree that stands in for a phone's root file system and translates phone paths
// into paths inside it. create settles the owner and the root first, since later writes depend on
// both, then makes directories, properties, kernel files and the encrypted radio files, and
// finally hands over the whole tree. Later property and file changes go through atomic
// replacement, so a reader meets the old or the new content. The radio files are encrypted block
// by block here because a short last block needs a search that a ready-made CBC call does not
// offer.
constexpr int kPhoneSystemUser = 1000;

// Properties a freshly flashed phone would show.
const std::pair<const char*, const char*> kDefaultProps[] = {
    {"ro.product.model", "QM-V5200"},       {"ro.build.PDA", "V5200XXKJ1"},
    {"ril.sw_ver", "V5200XXKJ2"},           {"ril.official_cscver", "V5200OXAKJ1"},
    {"ril.product_code", "QMV5200ZKAXEU1"}, {"ro.build.SupportQRX", "TRUE"},
    {"gsm.allowIS.set", "false"},           {"gsm.defaultpdpcontext.active", "false"},
    {"EXTERNAL_STORAGE_STATE", "mounted"},  {"EXTERNAL_STORAGE_STATE_SD", "unmounted"},
};

// set_file does not make parent directories, so a file written by create needs its directory
// listed here. Intermediate levels come along: "/system/etc/toru" also provides "/system" for the
// contents file.
const char* const kDirs[] = {
    "/properties",
    "/dev/socket",
    "/dev/svnet0",
    "/sys/class/vnd/switch",
    "/sys/devices/platform/android_usb",
    "/sys/class/power_supply/battery",
    "/sys/power",
    "/sys/devices/system/cpu/cpu0/cpufreq",
    "/data/misc/radio",
    "/system/etc/toru",
};

// The PC suite's device profile (one XML file per data category under /system/etc/toru). Longer
// than two 128-byte transfer chunks, with CR LF line ends, so a reader that does not follow the
// chunk length prefixes loses bytes.
const char kDeviceProfile[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                              "<DeviceProfile category=\"Device\">\r\n"
                              "  <Model>QM-V5200</Model>\r\n"
                              "  <Display width=\"480\" height=\"800\"/>\r\n"
                              "  <Phonebook max=\"2000\" fields=\"name,tel,email,note\"/>\r\n"
                              "  <Message max=\"500\" types=\"sms,mms\"/>\r\n"
                              "  <Note>#OK# inside a value is data, not an end marker</Note>\r\n"
                              "</DeviceProfile>\r\n";

} // namespace

// The name becomes a file name under /properties, so a slash or a dot entry would point somewhere
// else. Accepted lengths are 1 to 31 bytes.
bool Sandbox::valid_prop_name(const std::string& name) {
    return !name.empty() && name.size() < 32 && name.find('/') == std::string::npos &&
           name != "." && name != "..";
}

std::string Sandbox::path(std::string_view phone_path) const {
    std::string p = root_;
    // A missing leading slash is supplied: with root "/tmp/box", both "dev/dun" and "/dev/dun"
    // give "/tmp/box/dev/dun".
    if (phone_path.empty() || phone_path.front() != '/')
        p += '/';
    p.append(phone_path);
    return p;
}

bool Sandbox::create(const SandboxOptions& opt, std::string* err) {
    // Ownership has to be known before the first set_prop or set_file, which pass it on. Without
    // root rights files cannot be given away, so the requested owner is ignored and the process's
    // own ids are used.
    if (::geteuid() == 0) {
        uid_ = opt.owner_uid >= 0 ? opt.owner_uid : kPhoneSystemUser;
        gid_ = opt.owner_gid >= 0 ? opt.owner_gid : uid_;
    } else {
        uid_ = static_cast<int>(::geteuid());
        gid_ = static_cast<int>(::getegid());
    }
    if (opt.root.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/phonesim.XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated copy
        // of the template.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) {
            *err = "cannot make a temporary sandbox directory: " + std::string(strerror(errno));
            return false;
        }
        root_ = buf.data();
        // Only a directory made here is marked for removal by cleanup; one supplied by the caller
        // is left in place.
        made_root_ = true;
    } else {
        root_ = opt.root;
        // Trailing slashes go because path adds its own: "/tmp/box//" becomes "/tmp/box". The loop
        // stops at one character, so "///" becomes "/" and is refused below.
        while (root_.size() > 1 && root_.back() == '/')
            root_.pop_back();
        if (root_.empty() || root_ == "/" || root_.front() != '/') {
            *err = "the sandbox root must be an absolute directory other than /";
            return false;
        }
        if (!make_dirs(root_, 0755)) {
            *err = "cannot make the sandbox directory " + root_;
            return false;
        }
    }
    // Unix socket paths are limited to 107 bytes; the longest one the daemon binds is this.
    if (path("/dev/svnet0/daemon").size() > 100) {
        *err = "the sandbox root path is too long for the phone's local sockets";
        return false;
    }
    ::chmod(root_.c_str(), 0755);
    for (const char* d : kDirs)
        if (!make_dirs(path(d), 0755)) {
            *err = std::string("cannot make ") + path(d);
            return false;
        }

    // Defaults go first so that the caller's properties can replace them, or remove them with
    // nullopt.
    for (const auto& [name, value] : kDefaultProps)
        set_prop(name, value);
    for (const auto& [name, value] : opt.props) {
        if (!valid_prop_name(name)) {
            *err = "bad property name: " + name;
            return false;
        }
        if (value)
            set_prop(name, *value);
        else
            unset_prop(name);
    }

    // The &= operator does not short-circuit, so each write is still attempted after a failure and
    // one error covers them all.
    bool ok = true;
    if (!opt.no_usb_sel)
        ok &= set_file("/sys/class/vnd/switch/usb_sel", opt.usb_sel + "\n");
    ok &= set_file("/sys/class/vnd/switch/usb_state", opt.usb_state + "\n");
    ok &= set_file("/sys/devices/platform/android_usb/UsbMenuSel", "MTP\n");
    ok &= set_file("/sys/class/power_supply/battery/capacity", opt.battery + "\n");
    ok &= set_file("/sys/power/state", "mem\n");
    ok &= set_file("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", "ondemand\n");
    if (!opt.no_dun)
        ok &= set_file("/dev/dun", "");
    ok &= set_file("/reboot-requests", "");
    ok &= set_file("/system/CONTENTS_VND.txt", "V5200XXKJ1_CONTENTS\n");
    ok &= set_file("/system/etc/toru/Device.xml", kDeviceProfile);
    if (!ok) {
        *err = "cannot write the sandbox files under " + root_;
        return false;
    }
    imei_ = opt.imei;
    if (!write_protected_files(opt.imei, opt.pn, err))
        return false;
    // This comes last because make_dirs and write_file leave their results with the creating user.
    // Run as root, the simulator would otherwise keep the 0600 radio files unreadable to the
    // chosen owner.
    give_tree_to(root_, uid_, gid_);
    return true;
}

namespace {

// Encrypts a single block, leaving the chaining to the caller. Padding must be off: with it on,
// the final step would write 16 more bytes past the 16-byte output.
bool aes_block(const unsigned char key[16], const unsigned char in[16], unsigned char out[16]) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_EncryptUpdate(ctx, out, &n, in, 16) == 1 &&
              EVP_EncryptFinal_ex(ctx, out + n, &m) == 1 && n + m == 16;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// CBC encryption whose output has exactly the plaintext's length. The reader decrypts a short
// last block of r bytes as those r bytes followed by zeros, so the encryption looks for a
// filler of the block's tail whose ciphertext ends in exactly those zeros; only r = 15 (one
// zero byte) is practical, so other short lengths are refused.
bool encrypt_exact(const unsigned char key[16], const unsigned char iv[16],
                   const std::string& plain, std::string* out) {
    // For 31 bytes, full is 16 and r is 15; for 32, full is 32 and r is 0, so the filler search is
    // skipped.
    size_t full = plain.size() / 16 * 16, r = plain.size() - full;
    if (r != 0 && r != 15)
        return false;
    out->clear();
    unsigned char prev[16], block[16], c[16];
    std::memcpy(prev, iv, 16);
    for (size_t i = 0; i < full; i += 16) {
        for (int k = 0; k < 16; ++k)
            block[k] = static_cast<unsigned char>(plain[i + static_cast<size_t>(k)]) ^ prev[k];
        if (!aes_block(key, block, c))
            return false;
        out->append(reinterpret_cast<char*>(c), 16);
        // Each ciphertext block masks the next plaintext block, and the last one also feeds the
        // short block below.
        std::memcpy(prev, c, 16);
    }
    if (r == 0)
        return true;
    // Each filler has about a 1 in 256 chance of a ciphertext ending in zero, so trying all 256
    // succeeds for roughly 63 percent of key and IV pairs.
    for (int filler = 0; filler < 256; ++filler) {
        for (size_t k = 0; k < 15; ++k)
            block[k] = static_cast<unsigned char>(plain[full + k]) ^ prev[k];
        block[15] = static_cast<unsigned char>(filler) ^ prev[15];
        if (!aes_block(key, block, c))
            return false;
        if (c[15] == 0) {
            // The dropped sixteenth byte is zero, exactly what the reader puts back, so decryption
            // restores the 15 real bytes and then the filler, which the reader discards.
            out->append(reinterpret_cast<char*>(c), 15);
            return true;
        }
    }
    return false; // no filler fits this key and IV: the caller draws new ones
}

} // namespace

bool Sandbox::write_protected_files(const std::string& imei, const std::string& pn,
                                    std::string* err) {
    // With neither value there is nothing to decrypt, so no key or IV is written either.
    if (imei.empty() && pn.empty())
        return true;
    // The report field is text up to its first zero: fill the value to a whole block.
    std::string pn_plain = pn;
    // Rounds up to a multiple of 16: 11 bytes become 16, and 33 become 48, which the limit below
    // refuses.
    if (!pn_plain.empty())
        pn_plain.resize((pn_plain.size() + 15) / 16 * 16, '\0');
    if (imei.size() > 32 || pn_plain.size() > 32) {
        *err = "the identity values are limited to 32 bytes";
        return false;
    }
    // Checked before drawing keys because no key could make another length work; a remainder of 14
    // would fail on each attempt.
    if (!imei.empty() && imei.size() % 16 != 0 && imei.size() % 16 != 15) {
        *err = "the IMEI must be 15, 16, 31 or 32 bytes long";
        return false;
    }
    unsigned char key[16], iv[16];
    std::string imei_c, pn_c;
    bool made = false;
    // A short last block fits about one key and IV in 256: draw until one does.
    for (int attempt = 0; attempt < 64 && !made; ++attempt) {
        if (RAND_bytes(key, 16) != 1 || RAND_bytes(iv, 16) != 1) {
            *err = "no random bytes for the radio key";
            return false;
        }
        // Both values share one key and IV, so a pair counts only when it suits both. A redraw
        // encrypts them afresh, since encrypt_exact clears its output first.
        made = (imei.empty() || encrypt_exact(key, iv, imei, &imei_c)) &&
               (pn_plain.empty() || encrypt_exact(key, iv, pn_plain, &pn_c));
    }
    if (!made) {
        *err = "cannot encrypt the identity values";
        return false;
    }
    bool ok = write_file(path("/data/misc/radio/mgzc"),
                         std::string_view(reinterpret_cast<char*>(key), 16), 0600) &&
              write_file(path("/data/misc/radio/dakl"),
                         std::string_view(reinterpret_cast<char*>(iv), 16), 0600);
    if (!imei.empty())
        ok = ok && write_file(path("/data/misc/radio/ahrh"), imei_c, 0600);
    if (!pn_plain.empty())
        ok = ok && write_file(path("/data/misc/radio/dlnk"), pn_c, 0600);
    if (!ok)
        *err = "cannot write the radio files";
    return ok;
}

// Does nothing for a caller's own root, whatever keep says.
void Sandbox::cleanup(bool keep) {
    if (made_root_ && !keep && !root_.empty())
        remove_tree(root_);
}

bool Sandbox::set_prop(const std::string& name, const std::string& value) {
    if (!valid_prop_name(name))
        return false;
    return write_file_atomic(path("/properties/" + name), value, 0644, uid_, gid_);
}

// Removing a property that does not exist also counts as success; only a bad name returns false.
bool Sandbox::unset_prop(const std::string& name) {
    if (!valid_prop_name(name))
        return false;
    ::unlink(path("/properties/" + name).c_str());
    return true;
}

// A missing property returns false with value emptied by read_file, while a bad name returns
// before value is touched.
bool Sandbox::get_prop(const std::string& name, std::string* value) const {
    return valid_prop_name(name) && read_file(path("/properties/" + name), value);
}

// The file is replaced by rename, so a process that holds the old one open keeps seeing the old
// text and must reopen the path.
bool Sandbox::set_file(std::string_view phone_path, std::string_view text) {
    return write_file_atomic(path(phone_path), text, 0664, uid_, gid_);
}

std::string Sandbox::switch_text() const {
    std::string s;
    // The result is not checked because read_file empties s first: a missing switch file reads as
    // an empty string.
    read_file(path("/sys/class/vnd/switch/usb_sel"), &s);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

} // namespace phonesim
