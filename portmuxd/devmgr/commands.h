// The device-manager commands that the daemon answers itself: one definition, expanded both by
// the router's classifier (which keywords count as device-manager commands) and by the
// dispatcher's command table, so the two lists cannot drift apart.
//
// PM_DEVMGR_COMMAND(keyword, log message on match, reply prefix or nullptr, handler or nullptr)
// in the order in which the classifier tests them. No keyword is a prefix of another. The
// "AT+DEVCONINFO" handler sends the PC-suite start broadcasts before it builds the report; the
// two restart handlers never return.
#pragma once

#define PM_DEVMGR_COMMANDS(X)                                                                      \
    X("AT+BATGETLEVEL?", "Battery Voltage Level Request\n", nullptr, pm_reply_battery_level)       \
    X("AT+SWVER", "SW Version Request\n", "\r\n+SWVER: ", pm_reply_sw_version)                     \
    X("AT+HIDSWVER", "Hidden Version Request\n", "\r\n+HIDSWVER: ", pm_reply_hidden_sw_version)    \
    X("AT+APPLIST", "Supportable Application Request\n", nullptr, pm_reply_applist)                \
    X("AT+IMEINUM", "IMEI Number Request\n", "\r\n+IMEINUM: ", pm_reply_imei)                      \
    X("AT+QRX?", "QRX Download Mode Request\n", nullptr, pm_reboot_to_download_handler)            \
    X("AT+PRODUCTCODE", "Product Code Request\n", "\r\n+PRODUCTCODE: ", pm_reply_product_code)     \
    X("AT+SUPPORTQRX", "QRX Support Request\n", "\r\n+SUPPORTQRX: ", pm_reply_support_qrx)         \
    X("AT+CGMM", "CGMM Request\n", nullptr, pm_reply_model)                                        \
    X("AT+GMM", "GMM Request\n", nullptr, pm_reply_model)                                          \
    X("AT+CGSN", "CGSN Request\n", nullptr, pm_reply_imei)                                         \
    X("AT+GSN", "GSN Request\n", nullptr, pm_reply_imei)                                           \
    X("ATZ", "ATZ Request\n", nullptr, nullptr)                                                    \
    X("AT+DEVCONINFO", "Connection Information Request\n",                                         \
      "+DEVCONINFO: ", pm_reply_devconinfo_after_toru_start)                                       \
    X("AT+PROF=", "Device Profile Category Request\n", nullptr, pm_process_devprofilecategory)     \
    X("AT+FOTALOC?", "FOTA binary path Request\n", "\r\n+FOTALOC:", pm_reply_fota_location)        \
    X("AT+FOTAREADY?", "FOTA ready Request\n", "\r\n+FOTAREADY:", pm_reply_fota_ready)             \
    X("AT+FOTASTART", "FOTA download start\n", nullptr, pm_reboot_for_fota_handler)

#define PM_DEVMGR_KEYWORD_ONLY(keyword, log, prefix, handler) keyword,

// The 18 keywords, in the classifier's order.
inline constexpr const char* kDevmgrKeywords[] = {PM_DEVMGR_COMMANDS(PM_DEVMGR_KEYWORD_ONLY)};
inline constexpr int kDevmgrKeywordCount = sizeof kDevmgrKeywords / sizeof kDevmgrKeywords[0];
static_assert(kDevmgrKeywordCount == 18);
