/*
 * Checks the exact bytes EncodeFetchRequest produces for several requests, including empty and
 * NUL-bearing fields. Both sides are compared as hex strings, so a failure shows where the bytes
 * diverge.
 */
#include "client/lib/request.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/datamap/testBytes.h"

namespace Tessary::Client {
namespace {

TEST(EncodeFetchRequestTest, EncodesFieldsInSlotOrder) {
    struct Case {
        const char* name;
        FetchRequest request;
        const char* encoding;
    };
    // The leading word counts the bytes after it. In the first case, seven four-byte words plus
    // the two bytes of "/a" make 30, which is 0x1e. Each empty rule drops its whole group of
    // words.
    const Case cases[] = {
        {"resource only: rules omitted",
         {"/a", "", ""},
         "0000001e 00000001 00000001 00000001 00000000 00000002 00000002 00000002 2f61"},
        {"both rules",
         {"/a", "^/a", "x"},
         "0000003a 00000001 00000001 00000001 00000000 00000002 00000002 00000002 2f61 "
         "00000002 00000067 00000003 5e2f61 00000002 00000068 00000001 78"},
        {"deny rule only",
         {"/a", "", "x"},
         "0000002b 00000001 00000001 00000001 00000000 00000002 00000002 00000002 2f61 "
         "00000002 00000068 00000001 78"},
        {"bytes after a NUL are kept",
         {std::string("/a\0b", 4), "", ""},
         "00000020 00000001 00000001 00000001 00000000 00000002 00000002 00000004 2f610062"},
        {"empty resource omitted rather than sent unparsable",
         {"", "", ""},
         "00000010 00000001 00000001 00000001 00000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToHex(EncodeFetchRequest(c.request)), ToHex(FromHex(c.encoding)));
    }
}

}  // namespace
}  // namespace Tessary::Client
