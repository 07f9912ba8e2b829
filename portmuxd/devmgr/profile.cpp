// Device profile transfer ("AT+PROF="): the category list, the size of a category's profile file,
// and the file itself in chunks of at most 128 bytes. The transfer state is gDevFileInfo.
#include "devmgr/handlers.h"

#include "platform/log.h"
#include "platform/paths.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

DevFileInfo gDevFileInfo{};

namespace {

constexpr char kProfileDir[] = "/system/etc/toru";
constexpr char kKeyword[] = "AT+PROF=";
constexpr int kKeywordLen = sizeof kKeyword - 1;
constexpr size_t kMaxToken = sizeof gDevFileInfo.szFileName - 1; // 49
constexpr char kProf[] = "+PROF:";
constexpr char kCategoryList[] = "Device,Calendar,Contents,Phonebook,Memo,Message,"
                                 "Phonebook_com.android.exchange,Phonebook_com.google";
static_assert(sizeof kCategoryList - 1 == 99);
constexpr char kChunkEnd[] = "#OK#\r\n";
constexpr char kNoProfile[] = "+CME ERROR:2000\r\n";
constexpr int kMaxChunk = 128;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The request token: the first word after the keyword, ending at a blank, CR, LF or the end of
// the received bytes. It may hold zero bytes.
std::string_view request_token(const char* buf, int len) {
    int i = std::clamp(len, 0, kKeywordLen);
    while (i < len && is_blank(buf[i]))
        ++i;
    int start = i;
    while (i < len && !is_blank(buf[i]) && buf[i] != '\r' && buf[i] != '\n')
        ++i;
    return std::string_view(buf + start, static_cast<size_t>(i - start));
}

// A category name goes into a path under the profile directory: it must not leave it, and a
// zero byte must not cut the path short.
bool safe_category_name(std::string_view name) {
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

int log_result(char* buf, int len) {
    PM_LOG("[ret DEVPROFILE]%.*s(len:%d)\n",
           static_cast<int>(strnlen(buf, static_cast<size_t>(len))), buf, len);
    return len;
}

int refuse(char* buf, int len) {
    return pm_devmgr_append_text(buf, len, kNoProfile);
}

void reset_transfer() {
    if (gDevFileInfo.fd)
        std::fclose(gDevFileInfo.fd);
    gDevFileInfo = DevFileInfo{};
}

FILE* open_profile() {
    // Before any category was named there is no path; the directory itself is no profile.
    if (gDevFileInfo.szPathName[0] == '\0')
        return nullptr;
    return std::fopen(pm_path(gDevFileInfo.szPathName).c_str(), "rb");
}

int name_category(char* buf, int len, std::string_view token) {
    PM_LOG("request read file total size \n");
    reset_transfer();
    gDevFileInfo.nFileNameLen = static_cast<int>(token.size());
    PM_LOG("gDevFileInfo.nFileNameLen: %d \n", gDevFileInfo.nFileNameLen);
    std::string_view name = token.size() >= 2 ? token.substr(1, token.size() - 2) : "";
    if (!safe_category_name(name)) {
        PM_LOG("[pm_process_devprofilecategory]refused category name\n");
        return log_result(buf, refuse(buf, len));
    }
    std::memcpy(gDevFileInfo.szFileName, name.data(), name.size());
    PM_LOG("gDevFileInfo.szFileName: %s \n", gDevFileInfo.szFileName);
    int n = std::snprintf(gDevFileInfo.szPathName, sizeof gDevFileInfo.szPathName, "%s/%s.xml",
                          kProfileDir, gDevFileInfo.szFileName);
    gDevFileInfo.nPathNameLen = n;
    PM_LOG("gDevFileInfo.szPathName: %s \n", gDevFileInfo.szPathName);

    gDevFileInfo.fd = open_profile();
    PM_LOG("gDevFileInfo.fd: %x \n",
           gDevFileInfo.fd ? static_cast<unsigned>(fileno(gDevFileInfo.fd)) : 0U);
    if (!gDevFileInfo.fd) {
        len = refuse(buf, len);
        PM_LOG("Error opening error %s\n", gDevFileInfo.szPathName);
        return log_result(buf, len);
    }
    PM_LOG("Opened file %s\n", gDevFileInfo.szPathName);
    long size = 0;
    if (std::fseek(gDevFileInfo.fd, 0, SEEK_END) == 0)
        size = std::ftell(gDevFileInfo.fd);
    gDevFileInfo.nFileSize = size < 0 ? 0 : size > INT_MAX ? INT_MAX : static_cast<int>(size);
    std::fclose(gDevFileInfo.fd);
    gDevFileInfo.fd = nullptr;

    char answer[48];
    int a = std::snprintf(answer, sizeof answer, "3GNORMAL,%d,#OK#\r\n", gDevFileInfo.nFileSize);
    len = pm_devmgr_append_text(buf, len, kProf);
    len = pm_devmgr_append(buf, len, answer, static_cast<size_t>(a));
    return log_result(buf, len);
}

int send_chunk(char* buf, int len) {
    gDevFileInfo.fd = nullptr;
    PM_LOG("request read file binary \n");
    gDevFileInfo.fd = open_profile();
    if (!gDevFileInfo.fd) {
        len = refuse(buf, len);
        PM_LOG("Error continue file opening error %s\n", gDevFileInfo.szPathName);
        return log_result(buf, len);
    }
    std::fseek(gDevFileInfo.fd, gDevFileInfo.nOffset, SEEK_SET);
    PM_LOG("[ret DEVPROFILE]fseek- \n");
    int n = gDevFileInfo.nFileSize - gDevFileInfo.nOffset;
    if (n > kMaxChunk)
        n = kMaxChunk;
    if (n < 0)
        n = 0;
    len = pm_devmgr_append_text(buf, len, kProf);

    char head[16];
    // A long echo leaves less room than a full chunk: send what fits and let the next request
    // carry on from there, so that no file byte is skipped.
    while (n > 0 && len + std::snprintf(head, sizeof head, "%d,", n) + n +
                            static_cast<int>(sizeof kChunkEnd - 1) >
                        PM_DEVMGR_BUF_SIZE)
        --n;
    PM_LOG("[ret DEVPROFILE]nSendSize : %d\n", n);
    if (gDevFileInfo.nFileSize - gDevFileInfo.nOffset <= 0) {
        len = pm_devmgr_append_text(buf, len, "OK\r\n");
        PM_LOG("[ret DEVPROFILE]=======Continue==END========\n");
        std::fclose(gDevFileInfo.fd);
        gDevFileInfo.fd = nullptr;
        return log_result(buf, len);
    }
    int h = std::snprintf(head, sizeof head, "%d,", n);
    len = pm_devmgr_append(buf, len, head, static_cast<size_t>(h));
    // Bytes the file can no longer supply (it shrank) go out as zero bytes.
    char chunk[kMaxChunk] = {};
    size_t got = std::fread(chunk, 1, static_cast<size_t>(n), gDevFileInfo.fd);
    (void)got;
    gDevFileInfo.nOffset += n;
    std::fclose(gDevFileInfo.fd);
    gDevFileInfo.fd = nullptr;
    len = pm_devmgr_append(buf, len, chunk, static_cast<size_t>(n));
    len = pm_devmgr_append_text(buf, len, kChunkEnd);
    return log_result(buf, len);
}

} // namespace

int pm_process_devprofilecategory(char* buf, int len) {
    std::string_view token = request_token(buf, len);
    PM_LOG("[pm_process_devprofilecategory]cmd:%.*s(len:%d)\n",
           static_cast<int>(token.size() > kMaxToken ? kMaxToken : token.size()), token.data(),
           static_cast<int>(token.size()));

    // Category names are far shorter; a longer token is refused like a missing profile. A
    // naming token still abandons the transfer in progress, as any naming does.
    if (token.size() > kMaxToken) {
        if (token.front() == '"')
            reset_transfer();
        return log_result(buf, refuse(buf, len));
    }
    if (token.starts_with('?')) {
        PM_LOG("request file list \n");
        len = pm_devmgr_append_text(buf, len, kProf);
        len = pm_devmgr_append_text(buf, len, kCategoryList);
        len = pm_devmgr_append_text(buf, len, "\r\nOK\r\n");
        return log_result(buf, len);
    }
    if (token.starts_with("CONTINUE"))
        return send_chunk(buf, len);
    if (token.starts_with('"'))
        return name_category(buf, len, token);
    return len;
}
