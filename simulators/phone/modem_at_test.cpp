// Tests of the modem's command interpreter: each case runs a few command lines on a fresh
// interpreter with a fake phone and compares the last answer byte for byte.
#include "modem_at.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using phonesim::AtHost;
using phonesim::AtInterpreter;

// Stands in for the phone behind the interpreter, with fixed data that the expected answers in the
// tables are written against. Changing a contact, a message or the phonebook size here means
// changing those answers too.
class FakePhone : public AtHost {
public:
    // Knows just four names and returns false for the rest, including counts such as pb-used. The
    // 2 and 10 in the +CPBS answer therefore have to come from phonebook() and phonebook_size().
    bool value(const std::string& name, std::string* out) override {
        if (name == "model")
            *out = "QM-TEST";
        else if (name == "imei")
            *out = "354000000000017";
        else if (name == "revision")
            *out = "REV1";
        else if (name == "maker")
            *out = "VND";
        else
            return false;
        return true;
    }
    // Records the number before deciding, so refused calls are listed too. The one refused number
    // is the lowercase "busy", which also means the interpreter has to pass the dial string on
    // without changing its case.
    bool dial(const std::string& number) override {
        dialled.push_back(number);
        in_call = number != "busy";
        return in_call;
    }
    // Counts the command even when no call is up, so a test can see that ATH reached the phone
    // whatever the call state was.
    void hang_up_by_command() override {
        ++hangups;
        in_call = false;
    }
    // Reports the state left by the last dial or hang-up: ATO on a fresh phone gets NO CARRIER,
    // and after ATD1 it gets CONNECT.
    bool online() override { return in_call; }
    // Index 2 is left out on purpose for the rows below: AT+CPBR=2 is inside the range but empty,
    // so it answers a bare OK instead of an error. One number has a plus sign and type 145, the
    // other has none and type 129.
    std::vector<Contact> phonebook() override {
        return {{1, "+15550100", 145, "Alice"}, {3, "5550101", 129, "Bob"}};
    }
    // Larger than the number of contacts, which separates an empty slot from a bad index: 2 is
    // empty, while 11 lies past the end and gives +CME ERROR: 21.
    int phonebook_size() override { return 10; }
    // One read and one unread message, so that a listing that filters differs from one that does
    // not: AT+CMGL="ALL" shows both, and AT+CMGL without an argument shows just message 2.
    std::vector<Message> messages() override {
        return {{1, "REC READ", "+15550100", "24/01/02,10:00:00+00", "Hello"},
                {2, "REC UNREAD", "+15550101", "24/01/03,11:30:00+00", "New"}};
    }
    std::vector<std::string> dialled;
    int hangups = 0;
    bool in_call = false;
};

struct Case {
    std::vector<std::string> before; // lines run first, answers not compared
    const char* line;
    const char* answer;
};

// With verbose results, a one-line information reply and the result code each stand between their
// own \r\n pairs, so AT+CGMI gives \r\nVND\r\n and then \r\nOK\r\n. After ATV0 the leading \r\n
// goes and the code becomes a digit with a bare \r: VND\r\n0\r. After ATQ1 the information stays
// and the result code disappears. Rows that expect a numbered error set +CMEE first, because a
// plain ERROR would hide which check failed.
const Case kCases[] = {
    // Identification, from the phone's own values.
    {{}, "AT", "\r\nOK\r\n"},
    {{}, "at", "\r\nOK\r\n"},
    {{}, "AT+CGMI", "\r\nVND\r\n\r\nOK\r\n"},
    {{}, "AT+CGMM", "\r\nQM-TEST\r\n\r\nOK\r\n"},
    {{}, "AT+CGMR", "\r\nREV1\r\n\r\nOK\r\n"},
    {{}, "AT+CGSN", "\r\n354000000000017\r\n\r\nOK\r\n"},
    {{}, "AT+GSN", "\r\n354000000000017\r\n\r\nOK\r\n"},
    {{}, "AT+CGSN=?", "\r\nOK\r\n"},
    {{}, "ATI", "\r\nVND-MODEM-SIM\r\n\r\nOK\r\n"},
    {{}, "ATI0", "\r\nVND-MODEM-SIM\r\n\r\nOK\r\n"},
    {{}, "ATI3", "\r\nREV1\r\n\r\nOK\r\n"},
    {{}, "ATI9", "\r\nERROR\r\n"},
    {{}, "AT+GCAP", "\r\n+GCAP: +CGSM,+FCLASS,+DS\r\n\r\nOK\r\n"},
    // Several commands on one line, blanks between them.
    {{}, "AT+CGMI;+CGMM", "\r\nVND\r\n\r\nQM-TEST\r\n\r\nOK\r\n"},
    {{}, "ATE1 V1 +CSQ", "\r\n+CSQ: 23,99\r\n\r\nOK\r\n"},
    {{}, "AT&C1&D2", "\r\nOK\r\n"},
    // Unknown commands and bad parameters, with each +CMEE mode.
    {{}, "AT+FOO", "\r\nERROR\r\n"},
    {{"AT+CMEE=1"}, "AT+FOO", "\r\n+CME ERROR: 4\r\n"},
    {{"AT+CMEE=2"}, "AT+FOO", "\r\n+CME ERROR: operation not supported\r\n"},
    {{"AT+CMEE=2"}, "ATJ", "\r\nERROR\r\n"},
    {{}, "AT+CMEE=3", "\r\nERROR\r\n"},
    {{"AT+CMEE=1"}, "AT+CSCS=\"KLINGON\"", "\r\n+CME ERROR: 50\r\n"},
    {{}, "AT+CMEE?", "\r\n+CMEE: 0\r\n\r\nOK\r\n"},
    {{"AT+CMEE=2"}, "AT+CMEE?", "\r\n+CMEE: 2\r\n\r\nOK\r\n"},
    {{}, "AT+CMEE=?", "\r\n+CMEE: (0-2)\r\n\r\nOK\r\n"},
    // An error stops the line: the commands behind it do not run.
    {{}, "AT+FOO;+CMEE=1", "\r\nERROR\r\n"},
    {{"AT+FOO;+CMEE=1"}, "AT+CMEE?", "\r\n+CMEE: 0\r\n\r\nOK\r\n"},
    {{}, "AT+CGMI;+FOO", "\r\nVND\r\n\r\nERROR\r\n"},
    // Character sets: test, query, set; the value keeps its case and quotes.
    {{}, "AT+CSCS=?", "\r\n+CSCS: (\"IRA\",\"GSM\",\"UCS2\")\r\n\r\nOK\r\n"},
    {{}, "AT+CSCS?", "\r\n+CSCS: \"IRA\"\r\n\r\nOK\r\n"},
    {{"AT+CSCS=\"UCS2\""}, "AT+CSCS?", "\r\n+CSCS: \"UCS2\"\r\n\r\nOK\r\n"},
    {{}, "AT+CSCS=\"ucs2\"", "\r\nERROR\r\n"},
    // Registration settings show in their queries.
    {{"AT+CREG=2"}, "AT+CREG?", "\r\n+CREG: 2,1\r\n\r\nOK\r\n"},
    {{}, "AT+CGREG?", "\r\n+CGREG: 0,1\r\n\r\nOK\r\n"},
    {{}, "AT+CPIN?", "\r\n+CPIN: READY\r\n\r\nOK\r\n"},
    {{}, "AT+COPS?", "\r\n+COPS: 0,0,\"SIM NET\",2\r\n\r\nOK\r\n"},
    {{"AT+CGDCONT=1,\"IP\",\"Web.Example\""},
     "AT+CGDCONT?",
     "\r\n+CGDCONT: 1,\"IP\",\"Web.Example\",\"0.0.0.0\",0,0\r\n\r\nOK\r\n"},
    {{}, "AT+CFUN=7", "\r\nERROR\r\n"},
    {{"AT+CFUN=4"}, "AT+CFUN?", "\r\n+CFUN: 4\r\n\r\nOK\r\n"},
    // V.250 settings: numeric results, quiet, S-registers, reset.
    {{"ATV0"}, "AT", "0\r"},
    {{"ATV0"}, "AT+CGMI", "VND\r\n0\r"},
    {{"ATV0"}, "AT+FOO", "4\r"},
    {{"ATQ1"}, "AT", ""},
    {{"ATQ1"}, "AT+CGMI", "\r\nVND\r\n"},
    {{"ATQ1", "ATZ"}, "AT", "\r\nOK\r\n"},
    {{}, "ATS0?", "\r\n000\r\n\r\nOK\r\n"},
    {{"ATS0=2"}, "ATS0?", "\r\n002\r\n\r\nOK\r\n"},
    {{}, "ATS0=256", "\r\nERROR\r\n"},
    {{}, "ATS", "\r\nERROR\r\n"},
    {{}, "ATE2", "\r\nERROR\r\n"},
    {{"ATE0", "ATV0", "AT&F"}, "AT&V", "\r\nE1 Q0 V1 X4 &C1 &D2 S0:0\r\n\r\nOK\r\n"},
    {{"AT&D0&C0X0"}, "AT&V", "\r\nE1 Q0 V1 X0 &C0 &D0 S0:0\r\n\r\nOK\r\n"},
    {{}, "ATX5", "\r\nERROR\r\n"},
    {{}, "A", "\r\nERROR\r\n"},
    {{}, "AT&", "\r\nERROR\r\n"},
    // Calls.
    {{}, "ATD*99#", "\r\nCONNECT\r\n"},
    {{}, "ATDT*99***1#", "\r\nCONNECT\r\n"},
    {{}, "ATDbusy", "\r\nNO CARRIER\r\n"},
    {{"ATV0"}, "ATD*99#", "1\r"},
    {{}, "ATO", "\r\nNO CARRIER\r\n"},
    {{"ATD1"}, "ATO", "\r\nCONNECT\r\n"},
    {{}, "ATA", "\r\nNO CARRIER\r\n"},
    {{}, "ATH", "\r\nOK\r\n"},
    // Phonebook.
    {{}, "AT+CPBS?", "\r\n+CPBS: \"SM\",2,10\r\n\r\nOK\r\n"},
    {{}, "AT+CPBR=?", "\r\n+CPBR: (1-10),40,18\r\n\r\nOK\r\n"},
    {{},
     "AT+CPBR=1,10",
     "\r\n+CPBR: 1,\"+15550100\",145,\"Alice\"\r\n+CPBR: 3,\"5550101\",129,\"Bob\"\r\n\r\nOK\r\n"},
    {{}, "AT+CPBR=3", "\r\n+CPBR: 3,\"5550101\",129,\"Bob\"\r\n\r\nOK\r\n"},
    {{}, "AT+CPBR=2", "\r\nOK\r\n"},
    {{"AT+CMEE=1"}, "AT+CPBR=11", "\r\n+CME ERROR: 21\r\n"},
    {{"AT+CMEE=1"}, "AT+CPBR=0", "\r\n+CME ERROR: 21\r\n"},
    {{"AT+CMEE=1"}, "AT+CPBR=x", "\r\n+CME ERROR: 50\r\n"},
    {{"AT+CMEE=2"}, "AT+CPBR=5,4", "\r\n+CME ERROR: invalid index\r\n"},
    // Messages, in text mode.
    {{"AT+CMGF=1"},
     "AT+CMGL=\"ALL\"",
     "\r\n+CMGL: 1,\"REC READ\",\"+15550100\",,\"24/01/02,10:00:00+00\"\r\nHello\r\n"
     "+CMGL: 2,\"REC UNREAD\",\"+15550101\",,\"24/01/03,11:30:00+00\"\r\nNew\r\n\r\nOK\r\n"},
    {{"AT+CMGF=1"},
     "AT+CMGL",
     "\r\n+CMGL: 2,\"REC UNREAD\",\"+15550101\",,\"24/01/03,11:30:00+00\"\r\nNew\r\n\r\nOK\r\n"},
    {{"AT+CMGF=1"},
     "AT+CMGR=1",
     "\r\n+CMGR: \"REC READ\",\"+15550100\",,\"24/01/02,10:00:00+00\"\r\nHello\r\n\r\nOK\r\n"},
    {{"AT+CMGF=1", "AT+CMEE=1"}, "AT+CMGR=9", "\r\n+CMS ERROR: 321\r\n"},
    {{"AT+CMGF=1", "AT+CMEE=1"}, "AT+CMGL=\"SOME\"", "\r\n+CMS ERROR: 302\r\n"},
    {{"AT+CMEE=1"}, "AT+CMGL=4", "\r\n+CMS ERROR: 303\r\n"},
    {{}, "AT+CMGF?", "\r\n+CMGF: 0\r\n\r\nOK\r\n"},
    {{}, "AT+CPMS?", "\r\n+CPMS: \"SM\",2,30,\"SM\",2,30,\"SM\",2,30\r\n\r\nOK\r\n"},
    // Lines that are not commands.
    {{}, "HELLO", "\r\nERROR\r\n"},
};

// Phone and interpreter are built anew for each row, so settings such as +CMEE or ATV0 cannot leak
// into the next one and rows can be added or moved freely.
TEST(ModemInterpreter, AnswersEachLineAsAModem) {
    for (const Case& c : kCases) {
        FakePhone phone;
        AtInterpreter at(phone);
        // These answers are dropped, so a setup line that fails shows up just through the final
        // answer. One row relies on that: AT+FOO;+CMEE=1 must fail before its second command, and
        // AT+CMEE? then still reports 0.
        for (const std::string& b : c.before)
            at.line(b);
        EXPECT_EQ(at.line(c.line).bytes, c.answer) << c.line;
    }
}

TEST(ModemInterpreter, DialsHangsUpAndGoesOnline) {
    FakePhone phone;
    AtInterpreter at(phone);
    // The T after D selects tone dialling and is not part of the number, so the phone must receive
    // *99# alone.
    AtInterpreter::Answer a = at.line("ATDT*99#");
    EXPECT_TRUE(a.went_online);
    ASSERT_EQ(phone.dialled.size(), 1u);
    EXPECT_EQ(phone.dialled[0], "*99#");
    // The flag belongs to a single answer, not to the call: the fake phone still has in_call set
    // here, yet a plain AT must not report going online again.
    EXPECT_FALSE(at.line("AT").went_online);
    EXPECT_EQ(at.line("ATH0").bytes, "\r\nOK\r\n");
    EXPECT_EQ(phone.hangups, 1);
    EXPECT_FALSE(phone.in_call);
}

TEST(ModemInterpreter, EchoSettingFollowsCommandsAndReset) {
    FakePhone phone;
    AtInterpreter at(phone);
    EXPECT_TRUE(at.echo());
    // ATE0 changes the current setting but not the default, which is why ATZ brings the echo back.
    at.line("ATE0");
    EXPECT_FALSE(at.echo());
    at.line("ATZ");
    EXPECT_TRUE(at.echo());
    at.set_echo(false); // the start-up setting is what ATZ comes back to
    at.line("ATE1");
    at.line("ATZ");
    EXPECT_FALSE(at.echo());
}

// Each step loads its table rows, then sets its override, then runs one line on a fresh
// interpreter. A step uses either a table or an override, so the two ways of changing an answer
// are checked separately.
TEST(ModemInterpreter, TablesAndOverridesReplaceAnswers) {
    struct Step {
        const char* table; // loaded first (nullptr: none)
        const char* key;   // override_reply(key, reply) (nullptr: none)
        const char* reply;
        const char* line;
        const char* answer;
    };
    // In the table texts \\n puts a backslash and an n into the reply, which the interpreter
    // splits into two information lines, while \n ends the table row. An override may contain a
    // real newline instead. Overrides belong to one form of a command: failing +CSCS=? leaves
    // +CSCS? with its built-in answer. A key may also be written with its AT, and may name a
    // command that the table lacks.
    const Step steps[] = {
        {"+CSQ exec +CSQ: 5,99", nullptr, nullptr, "AT+CSQ", "\r\n+CSQ: 5,99\r\n\r\nOK\r\n"},
        {"+XNEW exec first\\nsecond\n+XNEW test -", nullptr, nullptr, "AT+XNEW",
         "\r\nfirst\r\nsecond\r\n\r\nOK\r\n"},
        {"+XNEW test -", nullptr, nullptr, "AT+XNEW=?", "\r\nOK\r\n"},
        {"+XMODE set mode=a|b\n+XMODE query +XMODE: ${mode}\ndefault mode a", nullptr, nullptr,
         "AT+XMODE?", "\r\n+XMODE: a\r\n\r\nOK\r\n"},
        {"+XBAD exec !cme 10", nullptr, nullptr, "AT+CMEE=1;+XBAD", "\r\n+CME ERROR: 10\r\n"},
        {nullptr, "+CSQ", "+CSQ: 1,1", "AT+CSQ", "\r\n+CSQ: 1,1\r\n\r\nOK\r\n"},
        {nullptr, "AT+CSCS?", "+CSCS: \"GSM\"", "AT+CSCS?", "\r\n+CSCS: \"GSM\"\r\n\r\nOK\r\n"},
        {nullptr, "+CSCS=?", "!error", "AT+CSCS=?", "\r\nERROR\r\n"},
        {nullptr, "+CSCS=?", "!error", "AT+CSCS?", "\r\n+CSCS: \"IRA\"\r\n\r\nOK\r\n"},
        {nullptr, "+CGMM", "line one\nline two", "AT+CGMM",
         "\r\nline one\r\nline two\r\n\r\nOK\r\n"},
        {nullptr, "+CPIN?", "!cme 10", "AT+CMEE=2;+CPIN?", "\r\n+CME ERROR: SIM not inserted\r\n"},
        {nullptr, "I", "Custom", "ATI", "\r\nCustom\r\n\r\nOK\r\n"},
        {nullptr, "+XUNKNOWN", "made up", "AT+XUNKNOWN", "\r\nmade up\r\n\r\nOK\r\n"},
    };
    for (const Step& s : steps) {
        FakePhone phone;
        AtInterpreter at(phone);
        std::string err;
        // ASSERT leaves the whole test at the first table that does not load, whereas a wrong
        // answer further down is recorded and the loop goes on.
        if (s.table) {
            ASSERT_TRUE(at.load(s.table, &err)) << err;
        }
        if (s.key) {
            ASSERT_TRUE(at.override_reply(s.key, s.reply)) << s.key;
        }
        EXPECT_EQ(at.line(s.line).bytes, s.answer) << s.line;
    }
}

TEST(ModemInterpreter, BadTableLinesAreNamed) {
    const struct {
        const char* table;
        const char* error;
    } rows[] = {
        {"+CSQ", "line 1: COMMAND FORM REPLY expected"},
        {"# note\n+CSQ run x", "line 2: form must be exec, query, test or set"},
        {"+CSQ set value", "line 1: a set row's reply is NAME=ALLOWED"},
    };
    for (const auto& r : rows) {
        FakePhone phone;
        AtInterpreter at(phone);
        std::string err;
        EXPECT_FALSE(at.load(r.table, &err)) << r.table;
        EXPECT_EQ(err, r.error) << r.table;
    }
}

TEST(ModemInterpreter, DelaysAndClearing) {
    FakePhone phone;
    AtInterpreter at(phone);
    EXPECT_TRUE(at.override_delay("+CSQ", 250));
    // A negative delay is refused without disturbing the one already set: the next line to run
    // still answers with 250.
    EXPECT_FALSE(at.override_delay("+CSQ", -1));
    EXPECT_FALSE(at.override_reply("", "x"));
    EXPECT_EQ(at.line("AT+CSQ").delay_ms, 250);
    // A delay on a later command holds back the answer to the whole line, since a line has one
    // answer.
    EXPECT_EQ(at.line("AT+CGMI;+CSQ").delay_ms, 250);
    // Delays are kept per form as well, so the one on +CSQ does not touch +CSQ=?.
    EXPECT_EQ(at.line("AT+CSQ=?").delay_ms, 0);
    AtInterpreter::Answer a = at.line("AT+CSQ");
    EXPECT_EQ(a.bytes, "\r\n+CSQ: 23,99\r\n\r\nOK\r\n"); // the same answer, only later
    // Adds a failing reply to the key that already has a delay, so that the single clear has to
    // remove both before the built-in answer returns at once.
    at.override_reply("+CSQ", "!error");
    at.clear_overrides();
    a = at.line("AT+CSQ");
    EXPECT_EQ(a.delay_ms, 0);
    EXPECT_EQ(a.bytes, "\r\n+CSQ: 23,99\r\n\r\nOK\r\n");
}

} // namespace
