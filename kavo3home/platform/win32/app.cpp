// Windows: module tear-down (DLL detach does it) and the modal message box.
#include "platform/framework_internal.h"

void KavoScheduleDetachAtUnload() {}

int AfxMessageBox(LPCWSTR text, UINT type, UINT /*helpId*/) {
    const CWinApp* app = AfxGetApp();
    LPCWSTR caption =
        app != nullptr && app->m_pszAppName != nullptr ? app->m_pszAppName : L"Kavo3Home";
    return MessageBoxW(AfxGetThreadMainHwnd(), text != nullptr ? text : L"", caption,
                       type | MB_TASKMODAL);
}
