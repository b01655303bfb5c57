#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// A message put together from its pieces in one call: the page's WebAssembly
// would otherwise carry a chain of string temporaries for every refusal.
std::string Words(std::initializer_list<std::string_view> pieces);
