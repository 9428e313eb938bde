// Fuzzes the DataMap parser. For every buffer that parses, serializing the map must give back
// the same fields byte for byte (the order may differ: it follows the hash slots), and that
// serialization must parse again to the same fields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/dataMap/dataMap.h"
#include "lib/protocol/protocol.h"

namespace {

using Tessary::Protocol::kFrameLengthSize;
using Tessary::Protocol::ReadBigEndian32;

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "datamap_fuzz: %s\n", what);
        std::abort();
    }
}

// Cuts an encoding that is known to be valid into its fields and sorts them, which makes two
// encodings of the same map comparable whatever their field order.
std::vector<std::string> SortedFields(const uint8_t* data, size_t size) {
    std::vector<std::string> fields;
    size_t at = 0;
    while (at < size) {
        size_t start = at;
        uint32_t type = ReadBigEndian32(data + at);
        at += 8;
        uint32_t count = ReadBigEndian32(data + at);
        at += 4;
        switch (type) {
            case 1:
                at += 4;
                break;
            case 2:
                at += count;
                break;
            case 3:
                at += size_t{count} * 8;
                break;
            default:
                for (uint32_t i = 0; i < count; ++i) {
                    at += 4 + ReadBigEndian32(data + at);
                }
                break;
        }
        Require(at <= size, "field runs past the end of a valid encoding");
        fields.emplace_back(reinterpret_cast<const char*>(data + start), at - start);
    }
    std::sort(fields.begin(), fields.end());
    return fields;
}

// Serializes a parsed map, checks the framing and returns the fields after the length word.
std::string Reserialize(DataMap& map) {
    char* buffer = nullptr;
    uint32_t length = 0;
    Require(DataMap_Serialize(&map, &buffer, &length) == DmSuccess, "serialize failed");
    Require(length >= kFrameLengthSize && ReadBigEndian32(buffer) == length - kFrameLengthSize,
            "length word does not match the encoding");
    std::string fields(buffer + kFrameLengthSize, length - kFrameLengthSize);
    std::free(buffer);
    return fields;
}

const uint8_t* Bytes(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) {
        return 0;
    }
    DataMap map{};
    if (DataMap_Deserialize(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size),
                            &map) != DmSuccess) {
        Require(map.table == nullptr, "failed parse left a table behind");
        return 0;
    }
    std::string first = Reserialize(map);
    DataMap_Destroy(&map);
    Require(SortedFields(data, size) == SortedFields(Bytes(first), first.size()),
            "serialization differs from the parsed fields");

    DataMap again{};
    Require(
        DataMap_Deserialize(first.data(), static_cast<uint32_t>(first.size()), &again) == DmSuccess,
        "serialization does not parse");
    std::string second = Reserialize(again);
    DataMap_Destroy(&again);
    Require(SortedFields(Bytes(first), first.size()) == SortedFields(Bytes(second), second.size()),
            "second serialization differs from the first");
    return 0;
}
