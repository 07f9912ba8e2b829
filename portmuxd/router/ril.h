// Radio binding through the radio client library, and the three unsolicited event handlers:
// dial-up call state, modem-control lines and packet-service suspend/resume.
#pragma once

#include <cstddef>

constexpr unsigned RIL_EVENT_DUN_CALL_STATE = 11004;
constexpr unsigned RIL_EVENT_MODEM_LINE = 11011;
constexpr unsigned RIL_EVENT_PS_STATUS = 11012;

constexpr int RIL_CONNECT_ATTEMPTS = 50;

constexpr int DUN_LINE_DCD = 3;
constexpr int DUN_LINE_DSR = 4;
constexpr int DUN_LINE_RI = 6;
constexpr int DUN_BIT_DCD = 0x01;
constexpr int DUN_BIT_DSR = 0x02;
constexpr int DUN_BIT_RI = 0x08;

int pm_smd_ril_init();
int pm_smd_ril_open_client();
int pm_smd_ril_register_UnSol_Hdlr();
int pm_smd_ril_Connect();
int pm_smd_ril_unregister_UnSol_Hdlr();
int pm_smd_ril_close_client();

int pm_smd_modem_event_hdlr(void* client, const void* data, size_t datalen);
int pm_smd_dsr_event_hdlr(void* client, const void* data, size_t datalen);
int pm_smd_ps_status_event_hdlr(void* client, const void* data, size_t datalen);

void pm_dun_connected_notify();
void pm_dun_disconnected_notify();
int pm_dun_set_pin_status(int bitmap);

// The end of a call, whatever ended it: the call is down, no suspend is left over, and both the
// data path (when on the modem) and the call's path are back to the default, so that chunks are
// classified again and the dial gate applies.
void pm_dun_call_ended();

// The library's lost-connection handler: a call in progress is treated as ended (announced when
// the radio is back), and a thread binds again with the start-up binding's attempts. Returns 1.
int pm_smd_ril_lost_hdlr(void* client, const void* data, size_t datalen);

// Joins the last binding thread when it has ended. 1 when none is left.
int pm_smd_ril_join_ended_rebinder();
