/*
 * Reads, parses, formats and writes the small key = "value" files. Parsing goes line by line
 * through TrimSpaces and ParseLine. Formatting accepts only keys and values that ParseLine would
 * read back. Reading is bounded to regular files, and writing goes through a temporary file and a
 * rename.
 */
#include "platform/util/keyValueFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "platform/util/uniqueDescriptor.h"

namespace {

bool IsKeyCharacter(char c) {
    // The cast keeps bytes above 127 from reaching isalnum as negative values, which it does not
    // accept.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

bool IsValidKey(std::string_view key) {
    if (key.empty())
        return false;
    for (char c : key) {
        if (!IsKeyCharacter(c))
            return false;
    }
    return true;
}

bool IsValidValue(std::string_view value) {
    // These three characters are exactly the ones that would end the quoted value or the line when
    // the text is parsed again.
    return value.find_first_of("\"\n\r") == std::string_view::npos;
}

std::string_view TrimSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    // A trailing carriage return is dropped too, so files with CRLF line ends parse.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// One non-blank, non-comment line; false when it is not  key = "value".
bool ParseLine(std::string_view line, std::string& key, std::string& value) {
    // The split is at the first '=', so keys never hold one but values may: ` name = "a=b" ` gives
    // key name and value a=b.
    size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return false;
    std::string_view keyText = TrimSpaces(line.substr(0, equals));
    std::string_view valueText = TrimSpaces(line.substr(equals + 1));
    // The size check rejects a lone quote, which would otherwise count as both the opening and the
    // closing quote.
    if (!IsValidKey(keyText) || valueText.size() < 2 || valueText.front() != '"' ||
        valueText.back() != '"')
        return false;
    valueText = valueText.substr(1, valueText.size() - 2);
    if (!IsValidValue(valueText))
        return false;
    key = keyText;
    value = valueText;
    return true;
}

int WriteAll(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno;
        content.remove_prefix(static_cast<size_t>(written));
    }
    return 0;
}

}  // namespace

bool Util_ParseKeyValues(std::string_view text, std::map<std::string, std::string>& entries,
                         std::string& error) {
    size_t lineNumber = 0;
    while (!text.empty()) {
        // Every line is counted, blank and comment lines included, so the message names the file's
        // own line.
        ++lineNumber;
        size_t end = text.find('\n');
        std::string_view line = TrimSpaces(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        std::string key, value;
        if (!ParseLine(line, key, value)) {
            error = "line " + std::to_string(lineNumber) + " is not key = \"value\"";
            return false;
        }
        // Entries are added to whatever the map already holds, and lines parsed before a malformed
        // one stay in it.
        entries[key] = value;
    }
    return true;
}

bool Util_FormatKeyValues(const std::map<std::string, std::string>& entries, std::string& text) {
    text.clear();
    for (const auto& [key, value] : entries) {
        if (!IsValidKey(key) || !IsValidValue(value))
            return false;
        text += key + " = \"" + value + "\"\n";
    }
    return true;
}

int Util_ReadSmallFile(const std::string& path, size_t maxBytes, std::string& content) {
    // O_NONBLOCK keeps open from waiting on a FIFO, which the S_ISREG check then refuses.
    UniqueDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.Get() < 0)
        return errno;
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0)
        return errno;
    if (!S_ISREG(info.st_mode))
        return EINVAL;
    // Read one byte past the bound, so that a file that grew since fstat is still caught.
    content.assign(maxBytes + 1, '\0');
    size_t total = 0;
    while (total < content.size()) {
        ssize_t count = ::read(file.Get(), content.data() + total, content.size() - total);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return errno;
        if (count == 0)
            break;
        total += static_cast<size_t>(count);
    }
    if (total > maxBytes)
        return EFBIG;
    content.resize(total);
    return 0;
}

int Util_ReplaceFile(const std::string& path, std::string_view content) {
    // The temporary file sits beside the target, so rename replaces the target in one step within
    // one file system.
    std::string temporary = path + ".tmp";
    {
        UniqueDescriptor file(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (file.Get() < 0)
            return errno;
        if (int error = WriteAll(file.Get(), content); error != 0) {
            ::unlink(temporary.c_str());
            return error;
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return error;
    }
    return 0;
}
