// 8-bit names as wide text. Portable code only: the conversion is the platform layer's.
#include "engine/names.h"

#include <cstdint>

#include "platform/win32_api.h"

namespace kavo::names {

std::wstring Widen(std::string_view name) {
    if (name.empty() || name.size() > static_cast<size_t>(INT32_MAX - 1))
        return std::wstring();
    // A byte never gives more than one wide unit.
    std::wstring wide(name.size() + 1, L'\0');
    const int n = MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()),
                                      wide.data(), static_cast<int>(wide.size()));
    wide.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return wide;
}

} // namespace kavo::names
