// Small host files of `key = "value"` lines (VM records, VM configuration files): read with a
// size bound, parsed strictly, and written so that a reader never sees half a file.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

// Parses lines of the form  key = "value"  (spaces around '=' optional; blank lines and lines
// starting with '#' ignored). Keys are letters, digits, '.', '_' and '-'; values may hold any
// character but '"' and the line end. A later line for the same key replaces an earlier one.
// Returns false with a description (naming the line number) on the first malformed line.
bool Util_ParseKeyValues(std::string_view text, std::map<std::string, std::string>& entries,
                         std::string& error);

// The text Util_ParseKeyValues reads back; false when a key or value cannot be written.
bool Util_FormatKeyValues(const std::map<std::string, std::string>& entries, std::string& text);

// Reads a whole regular file of at most maxBytes. Returns 0 or an errno value (EFBIG when it is
// larger).
int Util_ReadSmallFile(const std::string& path, size_t maxBytes, std::string& content);

// Writes the file through a temporary file in the same directory and a rename. Returns 0 or an
// errno value.
int Util_ReplaceFile(const std::string& path, std::string_view content);
