/*
 * Turns a file's status into a SourceIdentity, and a SourceIdentity into text for the copy's
 * attribute and back. Encode writes the layout version and five space-separated fields, each time
 * as seconds, a dot and nine nanosecond digits. Decode reads exactly that shape through
 * ParseField, Expect and ParseTime, each consuming what it accepts from the front of a
 * string_view, and rejects anything left over or out of place. Equality demands that all five
 * fields match, times to the nanosecond.
 */
#include "service/cache/sourceIdentity.h"

#include <charconv>
#include "platform/util/util.h"

namespace Tessary {
namespace {

// A version number first, so that a record of another layout reads as no record.
constexpr std::string_view kLayout = "1";
constexpr long kNanosecondsPerSecond = 1000000000;

template <typename Number>
bool ParseField(std::string_view& text, Number& value) {
    const char* end = text.data() + text.size();
    // from_chars accepts no leading space or plus sign, and no minus sign for an unsigned field;
    // the text advances only on success.
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop == text.data())
        return false;
    text.remove_prefix(static_cast<size_t>(stop - text.data()));
    return true;
}

bool Expect(std::string_view& text, char separator) {
    if (text.empty() || text.front() != separator)
        return false;
    text.remove_prefix(1);
    return true;
}

// Seconds, a dot and exactly nine digits of nanoseconds.
bool ParseTime(std::string_view& text, timespec& time) {
    int64_t seconds = 0;
    if (!ParseField(text, seconds) || !Expect(text, '.') || text.size() < 9)
        return false;
    // The field is cut to nine characters first, so the digits after them cannot join the number:
    // for "12.000000500 9" it reads 500 nanoseconds.
    std::string_view digits = text.substr(0, 9);
    long nanoseconds = 0;
    // from_chars takes a minus sign for a signed long, hence the negative check; a leftover in
    // digits means a non-digit within the nine, as in "12.5 8 3...".
    if (!ParseField(digits, nanoseconds) || !digits.empty() || nanoseconds < 0 ||
        nanoseconds >= kNanosecondsPerSecond) {
        return false;
    }
    text.remove_prefix(9);
    time = {static_cast<time_t>(seconds), nanoseconds};
    return true;
}

}  // namespace

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

SourceIdentity SourceIdentity::Of(const struct stat& status) {
    return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
            static_cast<int64_t>(status.st_size), status.st_mtim, status.st_ctim};
}

std::string SourceIdentity::Encode() const {
    // The longest record, with every number at twenty characters plus nine nanosecond digits per
    // time, takes 126 bytes, so 160 leaves room.
    char text[160];
    Str_Snprintf(text, sizeof text, "%.*s %llu %llu %lld %lld.%09ld %lld.%09ld",
                 static_cast<int>(kLayout.size()), kLayout.data(),
                 static_cast<unsigned long long>(device), static_cast<unsigned long long>(inode),
                 static_cast<long long>(size), static_cast<long long>(modified.tv_sec),
                 static_cast<long>(modified.tv_nsec), static_cast<long long>(changed.tv_sec),
                 static_cast<long>(changed.tv_nsec));
    return text;
}

std::optional<SourceIdentity> SourceIdentity::Decode(std::string_view text) {
    SourceIdentity identity;
    // starts_with alone would also accept a layout "10"; the space required next rejects it.
    if (!text.starts_with(kLayout))
        return std::nullopt;
    text.remove_prefix(kLayout.size());
    bool parsed = Expect(text, ' ') && ParseField(text, identity.device) && Expect(text, ' ') &&
                  ParseField(text, identity.inode) && Expect(text, ' ') &&
                  ParseField(text, identity.size) && Expect(text, ' ') &&
                  ParseTime(text, identity.modified) && Expect(text, ' ') &&
                  ParseTime(text, identity.changed) && text.empty();
    if (!parsed)
        return std::nullopt;
    return identity;
}

std::string SourceIdentity::Describe() const {
    char text[200];
    Str_Snprintf(text, sizeof text,
                 "device %llu, inode %llu, %lld bytes, modified %lld.%09ld, changed %lld.%09ld",
                 static_cast<unsigned long long>(device), static_cast<unsigned long long>(inode),
                 static_cast<long long>(size), static_cast<long long>(modified.tv_sec),
                 static_cast<long>(modified.tv_nsec), static_cast<long long>(changed.tv_sec),
                 static_cast<long>(changed.tv_nsec));
    return text;
}

bool SourceIdentity::operator==(const SourceIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           SameTime(modified, other.modified) && SameTime(changed, other.changed);
}

}  // namespace Tessary
