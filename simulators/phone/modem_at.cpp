// The modem's command interpreter and its built-in table.
#include "modem_at.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace phonesim {
namespace {

// Settings, then the commands a PC program of this kind sends, with the answers of a GSM/UMTS
// modem that is registered and ready. Rows of a later table replace rows of the same COMMAND
// and FORM.
const char kTable[] = R"(# COMMAND FORM REPLY   (see modem_at.h and docs/phone-sim.md)
default echo 1
default verbose 1
default quiet 0
default x 4
default dcd 1
default dtr 2
default s0 0
default s3 13
default s4 10
default s7 50
default cmee 0
default cscs "IRA"
default creg 0
default cgreg 0
default cops 0
default cfun 1
default cgdcont 1,"IP","internet"
default cpbs "SM"
default cmgf 0
default fclass 0
# basic commands
E set echo=0|1
V set verbose=0|1
Q set quiet=0|1
X set x=0-4
&C set dcd=0|1
&D set dtr=0|1|2
S0 set s0=0-255
S0 query ${s0}
S3 set s3=0-127
S3 query ${s3}
S4 set s4=0-127
S4 query ${s4}
S7 set s7=1-255
S7 query ${s7}
I exec VND-MODEM-SIM
I3 exec ${revision}
Z exec @reset
&F exec @reset
&V exec E${echo} Q${quiet} V${verbose} X${x} &C${dcd} &D${dtr} S0:${s0}
&W exec -
H exec @hangup
O exec @online
A exec @answer
# identification
+GCAP exec +GCAP: +CGSM,+FCLASS,+DS
+GMI exec ${maker}
+GMM exec ${model}
+GMR exec ${revision}
+GSN exec ${imei}
+CGMI exec ${maker}
+CGMI test -
+CGMM exec ${model}
+CGMM test -
+CGMR exec ${revision}
+CGMR test -
+CGSN exec ${imei}
+CGSN test -
+CIMI exec 001010123456789
+CIMI test -
# errors, character set, SIM, signal and network
+CMEE set cmee=0|1|2
+CMEE query +CMEE: ${cmee}
+CMEE test +CMEE: (0-2)
+CSCS set cscs="IRA"|"GSM"|"UCS2"
+CSCS query +CSCS: ${cscs}
+CSCS test +CSCS: ("IRA","GSM","UCS2")
+CPIN query +CPIN: READY
+CPIN test -
+CSQ exec +CSQ: 23,99
+CSQ test +CSQ: (0-31,99),(0-7,99)
+CREG set creg=0|1|2
+CREG query +CREG: ${creg},1
+CREG test +CREG: (0-2)
+CGREG set cgreg=0|1|2
+CGREG query +CGREG: ${cgreg},1
+CGREG test +CGREG: (0-2)
+COPS set cops=*
+COPS query +COPS: 0,0,"SIM NET",2
+COPS test +COPS: (2,"SIM NET","SIMNET","00101",2),,(0-4),(0-2)
+CGDCONT set cgdcont=*
+CGDCONT query +CGDCONT: ${cgdcont},"0.0.0.0",0,0
+CGDCONT test +CGDCONT: (1-16),"IP",,,(0-2),(0-4)
+CFUN set cfun=0|1|4
+CFUN query +CFUN: ${cfun}
+CFUN test +CFUN: (0,1,4),(0-1)
+CBC exec +CBC: 0,87
+FCLASS set fclass=0
+FCLASS query ${fclass}
+FCLASS test (0)
# phonebook and messages (the sandbox's modem/phonebook.txt and modem/sms.txt)
+CPBS set cpbs="SM"|"ME"
+CPBS query +CPBS: ${cpbs},${pb-used},${pb-total}
+CPBS test +CPBS: ("SM","ME")
+CPBR set @phonebook-read
+CPBR test +CPBR: (1-${pb-total}),40,18
+CMGF set cmgf=0|1
+CMGF query +CMGF: ${cmgf}
+CMGF test +CMGF: (0-1)
+CMGL exec @sms-list
+CMGL set @sms-list
+CMGL test +CMGL: ("REC UNREAD","REC READ","STO UNSENT","STO SENT","ALL")
+CMGR set @sms-read
+CMGR test -
+CPMS query +CPMS: "SM",${sms-used},${sms-total},"SM",${sms-used},${sms-total},"SM",${sms-used},${sms-total}
+CPMS test +CPMS: ("SM"),("SM"),("SM")
)";

// These words double as the second half of a lookup key: a row is stored and found as "NAME form",
// for example "+CREG query", so the spelling must match what split_key() and line() produce.
const char* const kForms[] = {"exec", "query", "test", "set"};

// Texts for cme() when cmee is 2. A code without an entry is still reported, by its number.
struct CmeText {
    int code;
    const char* text;
} const kCme[] = {
    {0, "phone failure"},       {3, "operation not allowed"}, {4, "operation not supported"},
    {10, "SIM not inserted"},   {21, "invalid index"},        {22, "not found"},
    {30, "no network service"}, {50, "incorrect parameters"}, {100, "unknown"},
};

// Indexed by the numeric value of AtResult in result(), so the order must follow that enum. Slot 5
// has no text and must not be asked for in verbose form.
const char* const kResultText[] = {"OK",    "CONNECT",     "RING", "NO CARRIER", "ERROR",
                                   nullptr, "NO DIALTONE", "BUSY", "NO ANSWER"};

// Brings commands to the form the lookup keys use: `at+cscs="Gsm"; e0` becomes `AT+CSCS="Gsm";E0`.
// Each character that is kept gives exactly one character of output, and line() relies on this to
// use the same positions in its case-preserving copy.
std::string upper_outside_quotes(const std::string& s) {
    std::string out;
    bool quoted = false;
    for (char c : s) {
        if (c == '"')
            quoted = !quoted;
        if (!quoted && c == ' ')
            continue; // blanks between commands and parameters mean nothing
        out += quoted ? c : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// An empty string is not a number here, so callers can hand an accepted string to atol without a
// check of their own.
bool all_digits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ALLOWED: "*", "a|b|c" or "lo-hi".
bool allowed(const std::string& accepted, const std::string& value) {
    if (accepted == "*")
        return true;
    // A dash means a range only when there is no '|' and both sides are plain digits, as in
    // "1-255". Otherwise the text is compared as alternatives, so a word with a dash in it can
    // still be one.
    size_t dash = accepted.find('-');
    if (dash != std::string::npos && accepted.find('|') == std::string::npos && dash > 0 &&
        all_digits(accepted.substr(0, dash)) && all_digits(accepted.substr(dash + 1))) {
        // The six-digit limit keeps atol well inside the range of a long, however many digits the
        // PC sends.
        if (!all_digits(value) || value.size() > 6)
            return false;
        long v = std::atol(value.c_str());
        return v >= std::atol(accepted.substr(0, dash).c_str()) &&
               v <= std::atol(accepted.substr(dash + 1).c_str());
    }
    // Alternatives match as exact text, with quotes and case included: for `"IRA"|"GSM"` the value
    // must be `"GSM"` with its quotes, and `gsm` is refused.
    std::stringstream ss(accepted);
    std::string alt;
    while (std::getline(ss, alt, '|'))
        if (alt == value)
            return true;
    return false;
}

// Splits a parameter list such as "1,5" into {1, 5}. One part that is empty, not numeric or longer
// than six digits empties the whole result, so callers treat an empty vector as bad parameters.
std::vector<long> numbers(const std::string& arg) {
    std::vector<long> out;
    std::stringstream ss(arg);
    std::string part;
    while (std::getline(ss, part, ',')) {
        if (!all_digits(part) || part.size() > 6)
            return {};
        out.push_back(std::atol(part.c_str()));
    }
    return out;
}

// A single quote character on its own is left as it is, since it cannot be both the opening and
// the closing one.
std::string unquote(const std::string& s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        return s.substr(1, s.size() - 2);
    return s;
}

} // namespace

// Nothing called from here may use host_: Modem passes itself in while its own members are still
// being constructed. load() and reset() touch only the interpreter's maps.
AtInterpreter::AtInterpreter(AtHost& host) : host_(host) {
    std::string err;
    load(kTable, &err);
    reset();
}

const char* AtInterpreter::default_table() {
    return kTable;
}

// Adds rows and defaults on top of those already present; the same COMMAND and FORM replaces the
// earlier row. Lines take effect as they are read, so when a bad line stops the load, what came
// before it stays in force.
bool AtInterpreter::load(const std::string& text, std::string* err) {
    std::stringstream ss(text);
    std::string l;
    int n = 0;
    while (std::getline(ss, l)) {
        // Counted before blank and comment lines are skipped, so the number in an error message is
        // the one an editor shows.
        ++n;
        while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t'))
            l.pop_back();
        size_t a = l.find_first_not_of(" \t");
        if (a == std::string::npos || l[a] == '#')
            continue;
        // Finds the field borders, with npos carried along once a field is missing. For "S0 query
        // ${s0}" a=0, b=2, c=3, d=8 and e=9, which gives "S0", "query" and "${s0}". The reply runs
        // to the end of the line, so it may contain blanks.
        size_t b = l.find_first_of(" \t", a);
        size_t c = b == std::string::npos ? b : l.find_first_not_of(" \t", b);
        size_t d = c == std::string::npos ? c : l.find_first_of(" \t", c);
        size_t e = d == std::string::npos ? d : l.find_first_not_of(" \t", d);
        if (c == std::string::npos) {
            *err = "line " + std::to_string(n) + ": COMMAND FORM REPLY expected";
            return false;
        }
        std::string cmd = l.substr(a, b - a),
                    form = l.substr(c, d == std::string::npos ? d : d - c);
        // A row without a reply becomes "-", so a stored reply is never empty and reply() can look
        // at its first character.
        std::string rest = e == std::string::npos ? "-" : l.substr(e);
        if (cmd == "default") {
            // For a default the second field is the setting's name. Writing both maps makes the
            // value count at once and also after a later reset().
            defaults_[form] = settings_[form] = rest;
            continue;
        }
        if (std::find(std::begin(kForms), std::end(kForms), form) == std::end(kForms)) {
            *err = "line " + std::to_string(n) + ": form must be exec, query, test or set";
            return false;
        }
        // A set row must name the setting it stores, so "=0|1" with nothing before the '=' is
        // refused, as is a plain "-". Rows that start with '@' or '!' store nothing by themselves
        // and are exempt.
        if (form == "set" && rest[0] != '@' && rest[0] != '!' &&
            (rest.find('=') == std::string::npos || rest.find('=') == 0)) {
            *err = "line " + std::to_string(n) + ": a set row's reply is NAME=ALLOWED";
            return false;
        }
        // The same normalisation as for incoming lines, so a row written in lower case is still
        // found.
        std::string key = upper_outside_quotes(cmd);
        for (const char* f : kForms)
            if (form == f)
                rows_[key + " " + f] = Row{rest};
    }
    return true;
}

// Replaces the whole map, so a setting that has no default disappears instead of keeping its last
// value. Rows and overrides are not touched.
void AtInterpreter::reset() {
    settings_ = defaults_;
}

// An unknown name reads as empty, which is neither "0" nor "1". The comparisons elsewhere
// therefore decide what a missing setting means: without "verbose", for instance, answers are in
// words.
std::string AtInterpreter::setting(const std::string& name) const {
    auto it = settings_.find(name);
    return it == settings_.end() ? std::string() : it->second;
}

// Turns what a user types into the two halves of a lookup key: "AT+CREG?" gives "+CREG" and
// "query", "+CREG=" gives "+CREG" and "set", and "ATZ" gives "Z" and "exec". The AT prefix is
// optional. Returns false only when nothing but blanks was given.
bool AtInterpreter::split_key(const std::string& raw, std::string* name, std::string* form) {
    std::string key = upper_outside_quotes(raw);
    if (key.compare(0, 2, "AT") == 0 && key.size() > 2)
        key.erase(0, 2);
    auto ends = [&](const char* s) {
        size_t n = std::char_traits<char>::length(s);
        return key.size() > n && key.compare(key.size() - n, n, s) == 0;
    };
    // "=?" has to be tested before "?", because a test command ends in both and would otherwise be
    // taken for a query of a name ending in '='.
    if (ends("=?")) {
        *form = "test";
        key.resize(key.size() - 2);
    } else if (ends("?")) {
        *form = "query";
        key.pop_back();
    } else if (ends("=")) {
        *form = "set";
        key.pop_back();
    } else {
        *form = "exec";
    }
    *name = key;
    return !key.empty();
}

// The reply follows the same rules as one in the table, including the '!' and '@' prefixes, and
// the command need not have a row. An empty reply is refused because reply() looks at the first
// character.
bool AtInterpreter::override_reply(const std::string& key, const std::string& reply) {
    std::string name, form;
    if (!split_key(key, &name, &form) || reply.empty())
        return false;
    // Reuses an existing entry, so a delay set earlier for this command remains.
    Override& o = overrides_[name + " " + form];
    o.has_reply = true;
    o.reply = reply;
    return true;
}

// Changes only the delay. If the entry has no reply of its own, run() goes on to the table's row,
// so a command can be slowed without changing what it says.
bool AtInterpreter::override_delay(const std::string& key, long ms) {
    std::string name, form;
    if (!split_key(key, &name, &form) || ms < 0)
        return false;
    overrides_[name + " " + form].delay_ms = ms;
    return true;
}

void AtInterpreter::clear_overrides() {
    overrides_.clear();
}

// Reads the settings after the commands have run, so ATV0 is itself answered in the new style with
// "0\r", and ATQ1 is answered with nothing. Information text does not pass through here and is
// still sent when quiet is on.
std::string AtInterpreter::result(AtResult code) const {
    if (setting("quiet") == "1")
        return "";
    int n = static_cast<int>(code);
    if (setting("verbose") == "0")
        return std::to_string(n) + "\r";
    return std::string("\r\n") + kResultText[n] + "\r\n";
}

// For code 22, cmee 1 gives "+CME ERROR: 22" and cmee 2 gives "+CME ERROR: not found". The empty
// string for other modes is not sent, since line() falls back to ERROR when cmee is "0".
std::string AtInterpreter::cme(int code) const {
    std::string mode = setting("cmee");
    if (mode == "1")
        return "+CME ERROR: " + std::to_string(code);
    if (mode == "2") {
        for (const CmeText& t : kCme)
            if (t.code == code)
                return std::string("+CME ERROR: ") + t.text;
        return "+CME ERROR: " + std::to_string(code);
    }
    return "";
}

// Fills in ${NAME} at the moment of the answer, so "+CREG: ${creg},1" shows the value last set.
// Inserted values are not expanded again, and a "${" without a closing brace is copied as plain
// text.
std::string AtInterpreter::expand(const std::string& text) const {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        size_t end;
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{' &&
            (end = text.find('}', i)) != std::string::npos) {
            std::string name = text.substr(i + 2, end - i - 2);
            std::string v;
            // Settings come first, so a setting hides a count or a host value of the same name.
            // The message total is at least 30 and grows with the list: 12 messages show 30, 40
            // messages show 40.
            if (settings_.count(name))
                v = settings_.at(name);
            else if (name == "pb-used")
                v = std::to_string(host_.phonebook().size());
            else if (name == "pb-total")
                v = std::to_string(host_.phonebook_size());
            else if (name == "sms-used" || name == "sms-total")
                v = std::to_string(name == "sms-used"
                                       ? host_.messages().size()
                                       : std::max<size_t>(30, host_.messages().size()));
            else
                host_.value(name, &v);
            // A name that nobody fills in leaves v empty, so the placeholder vanishes from the
            // answer.
            out += v;
            i = end;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Text uses '\n' between lines and is framed here: "A\nB" goes out as "\r\nA\r\nB\r\n". A final
// '\n' adds no blank line. With verbose off the leading "\r\n" is dropped, but each line still
// ends in one.
void AtInterpreter::info(std::string* out, const std::string& text) const {
    bool verbose = setting("verbose") != "0";
    if (verbose)
        *out += "\r\n";
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l))
        *out += l + "\r\n";
}

// Runs the built-in behaviour behind an '@' reply. Done lets the rest of the command line
// continue, while Online and Failed end it. On Failed, *fail holds a code that line() turns into
// text: "\x03" for NO CARRIER, "!cme N", "!cms N" or "!error".
AtInterpreter::Outcome AtInterpreter::action(const std::string& what, const std::string& arg,
                                             std::string* out, std::string* fail) {
    // Takes effect in the middle of a line: in ATV0Z the reset restores verbose before line()
    // builds the result, so the answer is "OK" in words.
    if (what == "reset") {
        reset();
        return Done;
    }
    // Succeeds whether or not a call exists, so ATH is answered with OK in both cases.
    if (what == "hangup") {
        host_.hang_up_by_command();
        return Done;
    }
    if (what == "online") {
        if (!host_.online()) {
            *fail = "\x03"; // NO CARRIER
            return Failed;
        }
        return Online;
    }
    if (what == "answer") {
        *fail = "\x03";
        return Failed;
    }
    if (what == "phonebook-read") {
        std::vector<long> r = numbers(arg);
        long total = host_.phonebook_size();
        // One number reads a single entry, because front and back are then the same element. With
        // a total of 100, "5" and "5,9" pass, "90,120" and "9,5" fail with 21 (invalid index), and
        // "1,2,3" or "x" fail with 50 (incorrect parameters).
        if (r.empty() || r.size() > 2 || r[0] < 1 || r.back() > total || r.back() < r[0]) {
            *fail = r.empty() || r.size() > 2 ? "!cme 50" : "!cme 21";
            return Failed;
        }
        std::string text;
        for (const AtHost::Contact& c : host_.phonebook())
            if (c.index >= r.front() && c.index <= r.back())
                text += "+CPBR: " + std::to_string(c.index) + ",\"" + c.number + "\"," +
                        std::to_string(c.type) + ",\"" + c.text + "\"\n";
        // A valid range without entries is just OK. The check is needed because info() would write
        // an empty line for empty text.
        if (!text.empty())
            info(out, text);
        return Done;
    }
    if (what == "sms-list" || what == "sms-read") {
        if (setting("cmgf") != "1") {
            *fail = "!cms 303"; // only the text mode is served
            return Failed;
        }
        std::string text;
        if (what == "sms-list") {
            // The bare command lists unread messages. The comparison is case-sensitive, as
            // parameters arrive with the case the PC used.
            std::string stat = arg.empty() ? "REC UNREAD" : unquote(arg);
            const char* const stats[] = {"REC UNREAD", "REC READ", "STO UNSENT", "STO SENT", "ALL"};
            if (std::find(std::begin(stats), std::end(stats), stat) == std::end(stats)) {
                *fail = "!cms 302";
                return Failed;
            }
            // A header line and then the message text. A text of several lines is split by info()
            // along with the rest.
            for (const AtHost::Message& m : host_.messages())
                if (stat == "ALL" || stat == m.status)
                    text += "+CMGL: " + std::to_string(m.index) + ",\"" + m.status + "\",\"" +
                            m.address + "\",,\"" + m.stamp + "\"\n" + m.text + "\n";
        } else {
            std::vector<long> r = numbers(arg);
            if (r.size() != 1) {
                *fail = "!cms 302";
                return Failed;
            }
            for (const AtHost::Message& m : host_.messages())
                if (m.index == r[0])
                    text = "+CMGR: \"" + m.status + "\",\"" + m.address + "\",,\"" + m.stamp +
                           "\"\n" + m.text + "\n";
            // No message has this index. Unlike an empty list, this is an error.
            if (text.empty()) {
                *fail = "!cms 321";
                return Failed;
            }
        }
        if (!text.empty())
            info(out, text);
        return Done;
    }
    *fail = "!error";
    // Action names are not checked when a table is loaded, so an unknown one shows up only here,
    // as ERROR when the command is run.
    return Failed;
}

// Carries out one reply from the table or an override. The first character is tested before
// anything else, so an '!' or '@' reply works for any form. The order after that matters too: a
// set row has to be recognised before its NAME=ALLOWED could be sent as text.
AtInterpreter::Outcome AtInterpreter::reply(const std::string& name, const std::string& form,
                                            const std::string& arg, const std::string& text,
                                            std::string* out, std::string* fail) {
    if (text[0] == '!') {
        *fail = text;
        return Failed;
    }
    if (text[0] == '@')
        return action(text.substr(1), arg, out, fail);
    if (form == "set" && text.find('=') != std::string::npos) {
        std::string var = text.substr(0, text.find('='));
        // A missing parameter counts as 0, so ATE does the same as ATE0.
        std::string value = arg.empty() ? "0" : arg;
        // ALLOWED is what follows the first '='. A refused value returns before the store below,
        // so the old setting stays. Only '+' commands report a numbered error here.
        if (!allowed(text.substr(var.size() + 1), value)) {
            *fail = name[0] == '+' ? "!cme 50" : "!error";
            return Failed;
        }
        settings_[var] = value;
        return Done;
    }
    if (text == "-")
        return Done;
    std::string shown;
    // Placeholders are expanded before "\n" is handled, so a value that contains a backslash and
    // an n also breaks the line.
    const std::string expanded = expand(text);
    for (size_t i = 0; i < expanded.size(); ++i) {
        if (expanded[i] == '\\' && i + 1 < expanded.size() && expanded[i + 1] == 'n') {
            shown.push_back('\n'); // a table row's line break
            ++i;
        } else {
            shown.push_back(expanded[i]);
        }
    }
    // ATS0? with s0 at "0" answers "000", and ATS3? with "13" answers "013".
    if (form == "query" && name[0] == 'S' && all_digits(shown) && shown.size() < 3)
        shown.insert(0, 3 - shown.size(), '0'); // S-registers: three digits
    info(out, shown);
    return Done;
}

// Finds the reply for one command. For each key an override's reply wins over the table's row, but
// an earlier key with a row wins over an override of a later key. A '+' style command has a single
// key; basic ones may have more.
AtInterpreter::Outcome AtInterpreter::run(const std::string& name, const std::string& form,
                                          const std::string& arg, bool extended, std::string* out,
                                          long* delay, std::string* fail) {
    std::vector<std::pair<std::string, std::string>> tries = {{name, form}};
    if (!extended && form == "set") {
        // ATI3 may be a row "I3 exec"; ATH0 is ATH.
        tries.push_back({name + arg, "exec"});
        if (arg == "0" || arg.empty())
            tries.push_back({name, "exec"});
    }
    for (const auto& [n, f] : tries) {
        const std::string key = n + " " + f;
        auto o = overrides_.find(key);
        auto r = rows_.find(key);
        // delay points at the answer for the whole line, so with several delayed commands the
        // longest delay counts, not the sum. It applies even when the reply itself comes from the
        // table.
        if (o != overrides_.end()) {
            *delay = std::max(*delay, o->second.delay_ms);
            if (o->second.has_reply)
                return reply(n, f, arg, o->second.reply, out, fail);
        }
        if (r != rows_.end())
            return reply(n, f, arg, r->second.reply, out, fail);
    }
    *fail = extended ? "!cme 4" : "!error";
    return Failed;
}

// Runs the commands of one line from left to right and builds a single answer: the information
// text of each, then one final result. Nothing is sent from here; the caller gets the bytes, the
// delay and whether the line went online.
AtInterpreter::Answer AtInterpreter::line(const std::string& raw) {
    Answer a;
    std::string s = upper_outside_quotes(raw);
    // Parameters keep their case: the same positions in the raw line without its blanks.
    std::string kept;
    {
        bool quoted = false;
        for (char c : raw) {
            if (c == '"')
                quoted = !quoted;
            if (quoted || c != ' ')
                kept += c;
        }
    }
    // The prefix is required in either case. "AT" by itself passes, the loop below has nothing to
    // do, and the answer is OK.
    if (s.compare(0, 2, "AT") != 0) {
        a.bytes = result(AtResult::Error);
        return a;
    }
    std::string out, fail;
    Outcome outcome = Done;
    size_t i = 2;
    // The first command that fails or goes online ends the line, but text already gathered is
    // kept: "AT+CSQ;+FOO" sends the +CSQ line and then the error.
    while (i < s.size() && outcome == Done) {
        char c = s[i];
        if (c == ';') {
            ++i;
            continue;
        }
        std::string name, form = "exec", arg;
        bool extended = false;
        if (c == '+' || c == '%' || c == '$' || c == '^') {
            extended = true;
            size_t j = i + 1;
            // The prefix character is part of the name, which is why table rows are written as
            // "+CSQ" and not "CSQ".
            while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) ||
                                    std::string("!%-./:_").find(s[j]) != std::string::npos))
                ++j;
            name = s.substr(i, j - i);
            // Has to come before the '=' case, or "+CSQ=?" would be a set command with the
            // parameter "?".
            if (j + 1 < s.size() + 1 && s.compare(j, 2, "=?") == 0) {
                form = "test";
                j += 2;
            } else if (j < s.size() && s[j] == '=') {
                form = "set";
                size_t k = ++j;
                bool quoted = false;
                // A ';' inside quotes belongs to the parameter: in `+CGDCONT=1,"IP","a;b";+CSQ`
                // the parameter ends at the second ';'.
                while (k < s.size() && (quoted || s[k] != ';')) {
                    if (s[k] == '"')
                        quoted = !quoted;
                    ++k;
                }
                // Cut from kept and not from s, so that unquoted letters also reach the action or
                // setting as they were typed.
                arg = kept.substr(j, k - j);
                j = k;
            } else if (j < s.size() && s[j] == '?') {
                form = "query";
                ++j;
            }
            i = j;
            if (name.size() < 2) {
                fail = "!error";
                outcome = Failed;
                break;
            }
        } else if (c == 'D') {
            // A dial takes all that is left of the line, so no command can follow it. ATDT*99#
            // gives the number "*99#". It goes straight to the host, without a look at rows or
            // overrides.
            std::string number = kept.substr(i + 1);
            if (!number.empty() &&
                (number[0] == 'T' || number[0] == 't' || number[0] == 'P' || number[0] == 'p'))
                number.erase(0, 1); // tone or pulse
            if (host_.dial(number)) {
                outcome = Online;
            } else {
                fail = "\x03";
                outcome = Failed;
            }
            break;
        } else if (c == 'S' && i + 1 < s.size() &&
                   std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            size_t j = i + 1;
            while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])))
                ++j;
            // The register number is part of the name, so each register has rows of its own. It
            // must be followed by '?' or '=': a bare ATS0 is an error.
            name = s.substr(i, j - i);
            if (j < s.size() && s[j] == '?') {
                form = "query";
                ++j;
            } else if (j < s.size() && s[j] == '=') {
                form = "set";
                size_t k = ++j;
                while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k])))
                    ++k;
                arg = s.substr(j, k - j);
                j = k;
            } else {
                fail = "!error";
                outcome = Failed;
                break;
            }
            i = j;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '&') {
            size_t j = i + 1;
            if (c == '&') {
                // '&' needs a letter after it, and the two together form the name, as in "&F".
                if (j >= s.size() || !std::isalpha(static_cast<unsigned char>(s[j]))) {
                    fail = "!error";
                    outcome = Failed;
                    break;
                }
                ++j;
            }
            name = s.substr(i, j - i);
            size_t k = j;
            // Only digits belong to a basic command, so the next letter starts another one:
            // ATE0Q0V1 is split into E with 0, Q with 0 and V with 1, without separators.
            while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k])))
                ++k;
            arg = s.substr(j, k - j);
            // A basic command is its set form with a number; without one it is run as it is,
            // or as NAME0 when only the set form is known.
            form = "set";
            if (arg.empty() && (rows_.count(name + " exec") || overrides_.count(name + " exec")))
                form = "exec";
            i = k;
        } else {
            fail = "!error";
            outcome = Failed;
            break;
        }
        outcome = run(name, form, arg, extended, &out, &a.delay_ms, &fail);
    }
    a.bytes = out;
    if (outcome == Failed) {
        // Error codes become text only now, after the whole line has run, so cmee and verbose are
        // used as the line's own commands left them.
        if (fail == "\x03") {
            a.bytes += result(AtResult::NoCarrier);
        } else if (fail.compare(0, 5, "!cme ") == 0 && setting("cmee") != "0") {
            // The number starts after the five characters of "!cme ". With cmee at "0" this branch
            // is skipped and the PC sees a plain ERROR.
            std::string t = cme(std::atoi(fail.c_str() + 5));
            a.bytes += setting("verbose") == "0" ? t + "\r\n" : "\r\n" + t + "\r\n";
        } else if (fail.compare(0, 5, "!cms ") == 0 && setting("cmee") != "0") {
            // Message errors are shown by number even when cmee is 2, as there are no texts for
            // them here.
            std::string t = "+CMS ERROR: " + fail.substr(5);
            a.bytes += setting("verbose") == "0" ? t + "\r\n" : "\r\n" + t + "\r\n";
        } else {
            a.bytes += result(AtResult::Error);
        }
    } else if (outcome == Online) {
        a.bytes += result(AtResult::Connect);
        // Tells the caller that call data follows this answer, which the CONNECT text alone would
        // not show when quiet is on and the bytes may be empty.
        a.went_online = true;
    } else {
        a.bytes += result(AtResult::Ok);
    }
    return a;
}

} // namespace phonesim
