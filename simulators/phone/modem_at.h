// The modem's command interpreter: a command line ("AT" and one or more commands) in, the bytes
// of its answer out, with the result codes of the modem's current settings (echo, verbose or
// numeric results, quiet, extended errors).
//
// What the modem answers is data, in one table of rows `COMMAND FORM REPLY` (the built-in rows
// are default_table(); a file can add rows and replace them):
//   COMMAND  "+CGMI", "&C", "S0", "E", "I" ...
//   FORM     exec (AT+CGMI, ATI), query (AT+CSCS?), test (AT+CSCS=?), set (AT+CSCS="GSM",
//            ATE1: a basic command with a number is its set form, ATE is ATE0)
//   REPLY    information lines, split at "\n", ${NAME} replaced by a setting or a value the
//            phone knows (model, imei, revision, maker, pb-used, pb-total, sms-used,
//            sms-total); "-" for none; "@ACTION" for the few that act (reset, hangup, online,
//            answer, phonebook-read, sms-list, sms-read); "!cme N" or "!error" to fail.
//   A set row's REPLY is `NAME=ALLOWED`: the setting the argument goes to, ALLOWED being "*",
//   a list "a|b|c" or a range "0-255"; an argument outside it fails (+CME ERROR: 50).
//   `default NAME VALUE` rows give a setting's value at start and after ATZ / AT&F.
// Dialling ("D") is not in the table: it starts a call through the host.
//
// Overrides (from the control socket or a scenario file) replace a row's reply, make it fail
// or delay it, without touching the table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace phonesim {

// What the interpreter asks of the phone around it.
class AtHost {
public:
    virtual ~AtHost() = default;
    // A value the phone knows ("model", "imei", ...); false when it has none of that name.
    virtual bool value(const std::string& name, std::string* out) = 0;
    // ATD: true when the call was set up (CONNECT), false for NO CARRIER.
    virtual bool dial(const std::string& number) = 0;
    // ATH: ends a call when there is one.
    virtual void hang_up_by_command() = 0;
    // ATO: back into the call's data; false when there is no call.
    virtual bool online() = 0;
    // Phonebook and message store rows, as read from the sandbox.
    struct Contact {
        int index;
        std::string number;
        int type;
        std::string text;
    };
    struct Message {
        int index;
        std::string status; // "REC UNREAD", "REC READ", "STO UNSENT", "STO SENT"
        std::string address, stamp, text;
    };
    virtual std::vector<Contact> phonebook() = 0;
    virtual int phonebook_size() = 0;
    virtual std::vector<Message> messages() = 0;
};

enum class AtResult {
    Ok = 0,
    Connect = 1,
    Ring = 2,
    NoCarrier = 3,
    Error = 4,
    NoDialtone = 6,
    Busy = 7,
    NoAnswer = 8
};

class AtInterpreter {
public:
    explicit AtInterpreter(AtHost& host);

    // The built-in rows.
    static const char* default_table();
    // Adds (or replaces) rows. False with *err naming the first bad line; rows before it stay.
    bool load(const std::string& text, std::string* err);

    struct Answer {
        std::string bytes;
        long delay_ms = 0;        // the answer is due that long after the line came
        bool went_online = false; // a call's data follows the answer
    };
    // One command line without its CR (the echo is the caller's: see echo()).
    Answer line(const std::string& raw);
    // A result code as the settings format it ("" when quiet).
    std::string result(AtResult code) const;

    bool echo() const { return setting("echo") != "0"; }
    // The echo at start and after ATZ.
    void set_echo(bool on) {
        const std::string v(1, on ? '1' : '0');
        settings_["echo"] = v;
        defaults_["echo"] = v;
    }
    std::string setting(const std::string& name) const;
    void reset();

    // KEY is a command with its form as typed after AT: "+CSQ", "+CSCS?", "+CSCS=?", "+CSCS=",
    // "I", "E=". Reply uses the table's REPLY syntax.
    bool override_reply(const std::string& key, const std::string& reply);
    bool override_delay(const std::string& key, long ms);
    void clear_overrides();
    size_t rows() const { return rows_.size(); }

private:
    struct Row {
        std::string reply;
    };
    struct Override {
        bool has_reply = false;
        std::string reply;
        long delay_ms = 0;
    };
    enum Outcome { Done, Failed, Online, Stop };
    static bool split_key(const std::string& key, std::string* name, std::string* form);
    Outcome run(const std::string& name, const std::string& form, const std::string& arg,
                bool extended, std::string* out, long* delay, std::string* fail);
    Outcome reply(const std::string& name, const std::string& form, const std::string& arg,
                  const std::string& text, std::string* out, std::string* fail);
    Outcome action(const std::string& what, const std::string& arg, std::string* out,
                   std::string* fail);
    std::string expand(const std::string& text) const;
    void info(std::string* out, const std::string& text) const;
    std::string cme(int code) const;

    AtHost& host_;
    std::map<std::string, Row> rows_; // "NAME FORM"
    std::map<std::string, std::string> defaults_;
    std::map<std::string, std::string> settings_;
    std::map<std::string, Override> overrides_;
};

} // namespace phonesim
