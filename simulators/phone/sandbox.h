// The phone's file system as the daemon sees it: a sandbox root with properties, kernel files,
// device stand-ins, /data and /system, usable by the user the daemon runs as.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace phonesim {

struct SandboxOptions {
    std::string root; // empty: a fresh directory under the system's temp directory
    std::vector<std::pair<std::string, std::optional<std::string>>> props; // nullopt: unset
    std::string usb_sel = "PDA";
    std::string usb_state = "USB_STATE_CONFIGURED";
    std::string battery = "87";
    bool no_dun = false;     // no "/dev/dun": the modem-control requests fail
    bool no_usb_sel = false; // no switch file: the daemon's monitor ends, the port stays shut
    // The radio side's protected files under "/data/misc/radio" (a fresh random key and IV
    // per sandbox). Empty: the file is not made.
    std::string imei = "354000000000017";
    std::string pn = "PN00000001";
    // Who owns the sandbox when the simulator runs as root: the phone's system user, uid and
    // gid 1000, unless set (on a PC, 1000 is often a real person's account).
    int owner_uid = -1, owner_gid = -1;
};

class Sandbox {
public:
    bool create(const SandboxOptions& opt, std::string* err);
    // Removes the tree when this object made it (a fresh temp directory).
    void cleanup(bool keep);

    const std::string& root() const { return root_; }
    // "/dev/ttyGS0" -> "<root>/dev/ttyGS0"
    std::string path(std::string_view phone_path) const;
    // The owner the daemon's files need: uid/gid 1000 when the simulator runs as root (or the
    // chosen owner); the simulator's own user otherwise.
    int uid() const { return uid_; }
    int gid() const { return gid_; }

    bool set_prop(const std::string& name, const std::string& value);
    bool unset_prop(const std::string& name);
    bool get_prop(const std::string& name, std::string* value) const;
    bool set_file(std::string_view phone_path, std::string_view text);
    // Writes the key, the IV and the encrypted identity files the way the radio side keeps
    // them (AES-128-CBC, no fill, a short last block as the daemon reads it).
    bool write_protected_files(const std::string& imei, const std::string& pn, std::string* err);
    std::string switch_text() const;
    // The IMEI the radio side keeps (what the modem reports too).
    const std::string& imei() const { return imei_; }

private:
    static bool valid_prop_name(const std::string& name);
    std::string root_;
    bool made_root_ = false;
    std::string imei_;
    int uid_ = 0, gid_ = 0;
};

} // namespace phonesim
