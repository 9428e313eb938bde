/*
 * Encodes a DataMap into its big-endian wire format and parses it back. Serialize walks the hash
 * table twice with one field encoder, first through a counter that totals the size and checks it
 * fits in 32 bits, then through a writer into a buffer of exactly that size plus the length word.
 * Each table value is a pointer to a field record, and the record's type selects the payload
 * layout. Deserialize creates the map, then reads fields until no bytes are left, checking every
 * length or count against the bytes remaining before it allocates. On any failure it destroys the
 * whole map, so a partial result is never returned.
 */
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "lib/dataMap/dataMap.h"
#include "lib/dataMap/dataMapField.h"
#include "lib/hashMap/hashMap.h"

namespace {

// ---- Encoding ------------------------------------------------------------------------------

// Measuring and writing run the same field encoder, so the size computed first is by
// construction the size written afterwards.
class SizeCounter {
  public:
    void Word(uint32_t /*word*/) { size += 4; }
    void Bytes(const char* /*bytes*/, uint32_t count) { size += count; }
    // Kept as 64 bits so a total past 4 GiB can be seen and refused in EncodeSlot instead of
    // wrapping.
    uint64_t size = 0;
};

class BufferWriter {
  public:
    // Does no bounds checks: the buffer must have been sized by a SizeCounter pass over the same
    // fields.
    explicit BufferWriter(char* buffer) : cursor(reinterpret_cast<unsigned char*>(buffer)) {}
    void Word(uint32_t word) {
        cursor[0] = static_cast<unsigned char>(word >> 24);
        cursor[1] = static_cast<unsigned char>(word >> 16);
        cursor[2] = static_cast<unsigned char>(word >> 8);
        cursor[3] = static_cast<unsigned char>(word);
        cursor += 4;
    }
    void Bytes(const char* bytes, uint32_t count) {
        // A zero count never reaches memcpy, so bytes need not point anywhere then.
        if (count > 0) {
            std::memcpy(cursor, bytes, count);
            cursor += count;
        }
    }

  private:
    unsigned char* cursor;
};

bool IsKnownType(uint32_t type) {
    return type >= kDataMapInt64 && type <= kDataMapStringList;
}

template <typename Sink>
void PutInt64(Sink& sink, int64_t value) {
    // Example: -2 has the bits 0xFFFFFFFFFFFFFFFE and goes out as the low word 0xFFFFFFFE, then
    // the high word 0xFFFFFFFF.
    uint64_t bits = static_cast<uint64_t>(value);
    sink.Word(static_cast<uint32_t>(bits));
    sink.Word(static_cast<uint32_t>(bits >> 32));
}

template <typename Sink>
int32_t EncodeField(Sink& sink, uint32_t id, const DataMapField& field) {
    // Checked before any word is written, so an unknown field leaves the sink as it was.
    if (!IsKnownType(field.type)) {
        return DmUnknownType;
    }
    sink.Word(field.type);
    sink.Word(id);
    switch (field.type) {
        case kDataMapInt64:
            PutInt64(sink, field.value);
            break;
        case kDataMapString:
            sink.Word(field.string.length);
            sink.Bytes(field.string.bytes, field.string.length);
            break;
        case kDataMapInt64List:
            sink.Word(field.int64List.count);
            for (uint32_t i = 0; i < field.int64List.count; ++i) {
                PutInt64(sink, field.int64List.values[i]);
            }
            break;
        case kDataMapStringList: {
            // The count comes from walking the strings to their null entry; with a count of 0 the
            // loop never touches lengths, which is null then.
            uint32_t count = DataMapField_StringCount(field.stringList);
            sink.Word(count);
            for (uint32_t i = 0; i < count; ++i) {
                sink.Word(field.stringList.lengths[i]);
                sink.Bytes(field.stringList.strings[i], field.stringList.lengths[i]);
            }
            break;
        }
    }
    return DmSuccess;
}

template <typename Sink>
struct EncodePass {
    // Carries the sink and the first failure through HashMap_Iterate's void pointer context.
    Sink sink;
    int32_t result = DmSuccess;
};

// Encodes one table slot into the pass's sink; the first failure stops the pass.
template <typename Sink>
void EncodeSlot(const void* key, void* value, void* context) {
    auto* pass = static_cast<EncodePass<Sink>*>(context);
    // HashMap_Iterate cannot be stopped early, so the slots after a failure just return here.
    if (pass->result != DmSuccess) {
        return;
    }
    uint32_t id;
    DataMapField* field;
    std::memcpy(&id, key, sizeof id);
    // The slot holds a pointer to the field record; memcpy because slots are only 4-byte aligned.
    std::memcpy(&field, value, sizeof field);
    pass->result = EncodeField(pass->sink, id, *field);
    // Only the counting pass checks the size; the writing pass writes what that pass measured.
    if constexpr (std::is_same_v<Sink, SizeCounter>) {
        if (pass->result == DmSuccess && pass->sink.size > UINT32_MAX) {
            pass->result = DmTooLarge;
        }
    }
}

// ---- Decoding ------------------------------------------------------------------------------

class Reader {
  public:
    Reader(const char* bytes, uint32_t length)
        : cursor(reinterpret_cast<const unsigned char*>(bytes)), left(length) {}

    uint32_t Left() const { return left; }

    // With fewer than 4 bytes left it fails without consuming anything.
    bool Word(uint32_t& word) {
        if (left < 4) {
            return false;
        }
        word = uint32_t{cursor[0]} << 24 | uint32_t{cursor[1]} << 16 | uint32_t{cursor[2]} << 8 |
               uint32_t{cursor[3]};
        Skip(4);
        return true;
    }

    // The caller has checked that count bytes are left.
    void CopyOut(char* out, uint32_t count) {
        std::memcpy(out, cursor, count);
        Skip(count);
    }

  private:
    void Skip(uint32_t count) {
        cursor += count;
        left -= count;
    }

    const unsigned char* cursor;
    uint32_t left;
};

int32_t ReadInt64(Reader& reader, int64_t& value) {
    uint32_t low;
    uint32_t high;
    if (!reader.Word(low) || !reader.Word(high)) {
        return DmTruncated;
    }
    // Reassembles what PutInt64 wrote: low 0xFFFFFFFE and high 0xFFFFFFFF give back -2.
    value = static_cast<int64_t>(uint64_t{high} << 32 | low);
    return DmSuccess;
}

int32_t ReadString(Reader& reader, char*& bytes, uint32_t& length) {
    uint32_t word;
    if (!reader.Word(word)) {
        return DmTruncated;
    }
    // Seen as signed, 0 and every length of 2^31 or more are refused as DmBadLength before they
    // are compared with the bytes left, so no zero-length string is ever parsed.
    int32_t signedLength = static_cast<int32_t>(word);
    if (signedLength < 1) {
        return DmBadLength;
    }
    if (word > reader.Left()) {
        return DmTruncated;
    }
    // The length is at least 1 here, so this is never a zero-size allocation.
    bytes = static_cast<char*>(std::malloc(word));
    if (bytes == nullptr) {
        return DmOutOfMemory;
    }
    reader.CopyOut(bytes, word);
    length = word;
    return DmSuccess;
}

// A count is bounded by the smallest encoding of that many items in the bytes left, so a
// hostile count cannot make the parser allocate more than the buffer could fill.
int32_t ReadCount(Reader& reader, uint32_t smallestItemSize, uint32_t& count) {
    uint32_t word;
    if (!reader.Word(word)) {
        return DmTruncated;
    }
    // Example: with 20 bytes left and int64 items of 8 bytes, counts above 2 are refused.
    if (static_cast<int32_t>(word) < 0 || word > reader.Left() / smallestItemSize) {
        return DmBadLength;
    }
    count = word;
    return DmSuccess;
}

int32_t ReadInt64List(Reader& reader, DataMapInt64List& list) {
    int32_t result = ReadCount(reader, 8, list.count);
    // A count of 0 leaves values null, as the zero-initialized field in ReadField has it.
    if (result != DmSuccess || list.count == 0) {
        return result;
    }
    list.values = static_cast<int64_t*>(std::malloc(size_t{list.count} * sizeof(int64_t)));
    if (list.values == nullptr) {
        return DmOutOfMemory;
    }
    // Stops at the first failure; the values array is then released by ReadField.
    for (uint32_t i = 0; i < list.count && result == DmSuccess; ++i) {
        result = ReadInt64(reader, list.values[i]);
    }
    return result;
}

int32_t ReadStringList(Reader& reader, DataMapStringList& list) {
    uint32_t count;
    int32_t result = ReadCount(reader, 4, count);
    if (result != DmSuccess) {
        return result;
    }
    // One extra null entry ends the list, and calloc leaves every unread entry null, which is what
    // DataMapField_ReleasePayload relies on after a half-done parse.
    list.strings = static_cast<char**>(std::calloc(size_t{count} + 1, sizeof(char*)));
    if (list.strings == nullptr) {
        return DmOutOfMemory;
    }
    if (count == 0) {
        return DmSuccess;
    }
    list.lengths = static_cast<uint32_t*>(std::malloc(size_t{count} * sizeof(uint32_t)));
    if (list.lengths == nullptr) {
        return DmOutOfMemory;
    }
    // A failed ReadString leaves its entry null, so the list stays terminated there.
    for (uint32_t i = 0; i < count && result == DmSuccess; ++i) {
        result = ReadString(reader, list.strings[i], list.lengths[i]);
    }
    return result;
}

int32_t ReadPayload(Reader& reader, DataMapField& field) {
    switch (field.type) {
        case kDataMapInt64:
            return ReadInt64(reader, field.value);
        case kDataMapString:
            return ReadString(reader, field.string.bytes, field.string.length);
        case kDataMapInt64List:
            return ReadInt64List(reader, field.int64List);
        default:
            // Only type 4 reaches here: ReadField has already refused every other type.
            return ReadStringList(reader, field.stringList);
    }
}

// The checks run in this order on purpose: an unknown positive type is reported before the id
// is even read, a type of 0 or below only after the id has been checked for a duplicate.
int32_t ReadField(Reader& reader, DataMap* map) {
    uint32_t typeWord;
    if (!reader.Word(typeWord)) {
        return DmTruncated;
    }
    // A signed view splits the checks: 5 gives DmUnknownType at once, while 0 or 0x80000000
    // (negative) is refused only after the id is read and checked for a duplicate.
    int32_t type = static_cast<int32_t>(typeWord);
    if (type > static_cast<int32_t>(kDataMapStringList)) {
        return DmUnknownType;
    }
    uint32_t id;
    if (!reader.Word(id)) {
        return DmTruncated;
    }
    if (DataMap_FindField(map, id) != nullptr) {
        return DmDuplicateId;
    }
    if (type < static_cast<int32_t>(kDataMapInt64)) {
        return DmUnknownType;
    }
    // Zeroed so the payload pointers are null for a release after a partial read.
    DataMapField field{};
    field.type = typeWord;
    int32_t result = ReadPayload(reader, field);
    if (result == DmSuccess) {
        // On success the map holds a copy of the record and owns the payload; on failure the
        // payload is still this function's to release.
        result = DataMap_AddField(map, id, field);
    }
    if (result != DmSuccess) {
        DataMapField_ReleasePayload(field);
    }
    return result;
}

}  // namespace

int32_t DataMap_Serialize(const DataMap* map, char** buffer, uint32_t* length) {
    if (map == nullptr || buffer == nullptr || length == nullptr) {
        return DmInvalidArgument;
    }
    *buffer = nullptr;
    *length = 0;
    if (map->table == nullptr) {
        return DmInvalidArgument;
    }
    EncodePass<SizeCounter> measure;
    HashMap_Iterate(map->table, EncodeSlot<SizeCounter>, false, &measure);
    if (measure.result != DmSuccess) {
        return measure.result;
    }
    // The length word adds 4 bytes: a size of UINT32_MAX - 3 or more is refused, so total + 4 is
    // at most UINT32_MAX.
    if (measure.sink.size >= UINT32_MAX - 3) {
        return DmTooLarge;
    }
    uint32_t total = static_cast<uint32_t>(measure.sink.size);
    // Widened so adding the length word cannot wrap in 32 bits.
    char* encoded = static_cast<char*>(std::malloc(size_t{total} + 4));
    if (encoded == nullptr) {
        return DmOutOfMemory;
    }
    EncodePass<BufferWriter> write{BufferWriter(encoded)};
    // The leading word counts only the bytes after it.
    write.sink.Word(total);
    HashMap_Iterate(map->table, EncodeSlot<BufferWriter>, false, &write);
    if (write.result != DmSuccess) {
        std::free(encoded);
        return write.result;
    }
    *buffer = encoded;
    *length = total + 4;
    return DmSuccess;
}

int32_t DataMap_Deserialize(const char* bytes, uint32_t length, DataMap* map) {
    // Created first, so every later failure has a map to destroy; if creation fails there is
    // nothing to undo.
    int32_t result = DataMap_Create(map);
    if (result != DmSuccess) {
        return result;
    }
    // The result blocks the loop below, so a null pointer is never read.
    if (bytes == nullptr && length > 0) {
        result = DmInvalidArgument;
    }
    Reader reader(bytes, length);
    // A length of 0 gives an empty map and DmSuccess.
    while (result == DmSuccess && reader.Left() > 0) {
        result = ReadField(reader, map);
    }
    if (result != DmSuccess) {
        // Releases every field added so far together with the table.
        DataMap_Destroy(map);
    }
    return result;
}
