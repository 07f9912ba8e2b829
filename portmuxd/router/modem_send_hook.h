// Test seam for the modem channel's send: the batch send it calls. A batch that stops after some
// of its datagrams (what sendmmsg returns when a later datagram fails) cannot be made on demand
// from a real kernel object, so tests put a function here that does.
#pragma once

#include "platform/modem_socket.h"

using PmModemSendManyFn = int (*)(int fd, const PmModemDatagram* grams, int count, int resource);

// Null puts pm_modem_socket_send_many back.
void pm_set_modem_send_fn_for_test(PmModemSendManyFn fn);
