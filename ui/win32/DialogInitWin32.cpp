#include "ui/win32/UpdaterWindowWin32.h"
#include "ui/win32/resource.h"

#include <cstdint>
#include <cstring>

// The resource is a list of entries: the control's id (16 bits), the message
// (16 bits), the byte count (32 bits), then that many bytes of text with its
// NUL; a zero id ends it. Only list additions are sent, and only texts that
// end inside the resource.
void ExecuteDialogInit(HWND dialog, int dialogId)
{
    HMODULE module = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(dialogId), MAKEINTRESOURCEW(RT_DIALOG_INIT));
    if (!found)
        return;
    HGLOBAL loaded = LoadResource(module, found);
    const auto* data = loaded ? static_cast<const uint8_t*>(LockResource(loaded)) : nullptr;
    if (!data)
        return;
    const size_t size = SizeofResource(module, found);
    size_t at = 0;
    while (at + 2 <= size) {
        uint16_t id = 0;
        std::memcpy(&id, data + at, 2);
        if (id == 0 || at + 8 > size)
            break;
        uint16_t message = 0;
        uint32_t length = 0;
        std::memcpy(&message, data + at + 2, 2);
        std::memcpy(&length, data + at + 4, 4);
        at += 8;
        if (length > size - at)
            break;
        const std::string text(reinterpret_cast<const char*>(data + at), strnlen(reinterpret_cast<const char*>(data + at), length));
        at += length;
        if (message == CB_ADDSTRING || message == LB_ADDSTRING)
            SendDlgItemMessageW(dialog, id, message, 0, reinterpret_cast<LPARAM>(Widen(text).c_str()));
    }
}
