// 8-bit names of records and table entries as wide text: by the thread's ANSI code page, the
// page in which hosts and the device write them.
#pragma once

#include <string>
#include <string_view>

namespace kavo::names {

// The wide text of an 8-bit name (empty when it does not convert). A name field is passed as
// kavo::pit::NameText gives it.
std::wstring Widen(std::string_view name);

} // namespace kavo::names
