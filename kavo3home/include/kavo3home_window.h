/* Message windows for host programs on Linux: a window procedure, a message loop on the window's
 * own thread and SendMessageW that is delivered there synchronously (the sender waits).
 * Exported from libkavo3home.so beside the eight download exports; there is no such API in the
 * Windows DLL (a Windows host uses user32). */
#ifndef KAVO3HOME_WINDOW_H
#define KAVO3HOME_WINDOW_H

#ifndef _WIN32

#include <stdint.h>

#ifndef KAVO3HOME_WIN32_TYPES_DEFINED
#define KAVO3HOME_WIN32_TYPES_DEFINED
/* The handful of Win32 names that the window API and the download exports are declared with.
 * A window handle stays a safe value after the window is gone: messages to it are dropped. */
typedef struct KavoWindow* HWND;
typedef unsigned int UINT;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef LRESULT (*KAVO_WNDPROC)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

/* Creates a window owned by the calling thread; every message sent to it runs procedure on that
 * thread. userData is handed back by KavoWnd_GetUserData. Null when procedure is null. */
HWND KavoWnd_Create(KAVO_WNDPROC procedure, void* userData);

/* The userData given at creation; null for a handle that is not (or no longer) a window. */
void* KavoWnd_GetUserData(HWND window);

/* Runs the message loop of the calling thread until KavoWnd_Quit is called for window (from any
 * thread, also before the loop started) or the window is destroyed. Messages to every window of
 * the thread are handled. Returns 0, or -1 when window is not a window of the calling thread. */
int KavoWnd_RunLoop(HWND window);

/* Handles the messages already waiting for the windows of the calling thread, then returns the
 * number handled (does not wait). */
int KavoWnd_ProcessPending(void);

/* Makes the loop of the window's thread return; safe from any thread. 0 for a stale handle. */
int KavoWnd_Quit(HWND window);

/* Destroys the window (from its own thread). Senders still waiting for it are released with
 * result 0; later messages to the handle are dropped. 0 when window is not a window of the
 * calling thread. */
int KavoWnd_Destroy(HWND window);

/* Synchronous send, from any thread: runs the procedure on the window's thread and returns its
 * result. The same thread calls the procedure directly. While it waits, the sender handles
 * messages sent to its own windows (as Windows does), so two windows' threads may send to each
 * other. A stale or null handle gives 0 at once. Same as SendMessageW inside the library. */
LRESULT KavoWnd_Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

#ifdef __cplusplus
}
#endif

#endif /* !_WIN32 */

#endif /* KAVO3HOME_WINDOW_H */
