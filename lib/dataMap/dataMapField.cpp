#include "lib/dataMap/dataMapField.h"

#include <cstdlib>

uint32_t DataMapField_StringCount(const DataMapStringList& list) {
    uint32_t count = 0;
    while (list.strings[count] != nullptr) {
        ++count;
    }
    return count;
}

void DataMapField_ReleasePayload(DataMapField& field) {
    switch (field.type) {
        case kDataMapString:
            std::free(field.string.bytes);
            break;
        case kDataMapInt64List:
            std::free(field.int64List.values);
            break;
        case kDataMapStringList:
            // A list whose parse stopped half-way is released here too: the entries not yet
            // read are still null, which ends the walk.
            if (field.stringList.strings != nullptr) {
                for (char** string = field.stringList.strings; *string != nullptr; ++string) {
                    std::free(*string);
                }
            }
            std::free(field.stringList.strings);
            std::free(field.stringList.lengths);
            break;
        default:
            break;
    }
}
