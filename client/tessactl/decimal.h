// Strict parsing of the non-negative integers an operator types or a PID file holds.
#pragma once

#include <cstdint>
#include <string_view>

// True when `text` is nothing but decimal digits whose value fits in 64 signed bits; no sign,
// space or base prefix is accepted.
bool ParseDecimal(std::string_view text, int64_t& value);
