// The phone's file system in a sandbox directory.
#include "sandbox.h"

#include "sim_util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace phonesim {

namespace {

constexpr int kPhoneSystemUser = 1000;

// Properties a freshly flashed phone would show.
const std::pair<const char*, const char*> kDefaultProps[] = {
    {"ro.product.model", "QM-V5200"},
    {"ro.build.PDA", "V5200XXKJ1"},
    {"ril.sw_ver", "V5200XXKJ2"},
    {"ril.official_cscver", "V5200OXAKJ1"},
    {"ril.product_code", "QMV5200ZKAXEU1"},
    {"ro.build.SupportQRX", "TRUE"},
    {"gsm.allowIS.set", "false"},
    {"gsm.defaultpdpcontext.active", "false"},
    {"EXTERNAL_STORAGE_STATE", "mounted"},
    {"EXTERNAL_STORAGE_STATE_SD", "unmounted"},
};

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

} // namespace

bool Sandbox::valid_prop_name(const std::string& name) {
    return !name.empty() && name.size() < 32 && name.find('/') == std::string::npos &&
           name != "." && name != "..";
}

std::string Sandbox::path(std::string_view phone_path) const {
    std::string p = root_;
    if (phone_path.empty() || phone_path.front() != '/')
        p += '/';
    p.append(phone_path);
    return p;
}

bool Sandbox::create(const SandboxOptions& opt, std::string* err) {
    if (::geteuid() == 0) {
        uid_ = gid_ = kPhoneSystemUser;
    } else {
        uid_ = static_cast<int>(::geteuid());
        gid_ = static_cast<int>(::getegid());
    }
    if (opt.root.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/phonesim.XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) {
            *err = "cannot make a temporary sandbox directory: " + std::string(strerror(errno));
            return false;
        }
        root_ = buf.data();
        made_root_ = true;
    } else {
        root_ = opt.root;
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
    if (!ok) {
        *err = "cannot write the sandbox files under " + root_;
        return false;
    }
    give_tree_to(root_, uid_, gid_);
    return true;
}

void Sandbox::cleanup(bool keep) {
    if (made_root_ && !keep && !root_.empty())
        remove_tree(root_);
}

bool Sandbox::set_prop(const std::string& name, const std::string& value) {
    if (!valid_prop_name(name))
        return false;
    return write_file_atomic(path("/properties/" + name), value, 0644, uid_, gid_);
}

bool Sandbox::unset_prop(const std::string& name) {
    if (!valid_prop_name(name))
        return false;
    ::unlink(path("/properties/" + name).c_str());
    return true;
}

bool Sandbox::get_prop(const std::string& name, std::string* value) const {
    return valid_prop_name(name) && read_file(path("/properties/" + name), value);
}

bool Sandbox::set_file(std::string_view phone_path, std::string_view text) {
    return write_file_atomic(path(phone_path), text, 0664, uid_, gid_);
}

std::string Sandbox::switch_text() const {
    std::string s;
    read_file(path("/sys/class/vnd/switch/usb_sel"), &s);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

} // namespace phonesim
