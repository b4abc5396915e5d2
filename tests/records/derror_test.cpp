// The last-error record and the mapping of DOS error numbers.
#include <gtest/gtest.h>

#include <cstring>

#include "db/db.h"

namespace {

// Drives the one global error record: dseterr fills it, replacing what was there, and derror hands
// the code back once and then gives 0. The operation number and value can still be read after that
// fetch.
TEST(LastError, FetchedOnceThenNothingPending) {
    EXPECT_EQ(derror(), 0);
    dseterr(kOpOpen, kDbNoFile, "DATA", 2);
    EXPECT_EQ(dberr.pending, 1);
    EXPECT_EQ(dberr.opno, kOpOpen);
    EXPECT_EQ(dberr.value, 2);
    EXPECT_STREQ(dberr.object, "DATA");
    EXPECT_EQ(derror(), 1002);
    EXPECT_EQ(dberr.pending, 0);
    EXPECT_EQ(derror(), 0);
}

TEST(LastError, LaterErrorReplacesEarlier) {
    dseterr(kOpOpen, kDbNoFile, "ONE", 0);
    dseterr(kOpGetrec, kDbNotActive, nullptr, 7);
    EXPECT_EQ(derror(), 1016);
    EXPECT_EQ(dberr.opno, kOpGetrec);
    EXPECT_EQ(dberr.value, 7);
    EXPECT_EQ(derror(), 0);
}

TEST(LastError, ObjectFieldFillAndClear) {
    const std::string long_name(45, 'X');
    dseterr(kOpOpen, kDbNoFile, long_name.c_str(), 0);
    // The 45 characters are cut to the 40 the field holds, so the comparison gives an explicit
    // length instead of looking for a terminator.
    EXPECT_EQ(std::string(dberr.object, 40), std::string(40, 'X'));   // no terminator

    dseterr(kOpOpen, kDbNoFile, "SHORT", 0);   // padding replaces the old bytes
    EXPECT_EQ(std::string(dberr.object, 40), "SHORT" + std::string(35, '\0'));

    dseterr(kOpOpen, kDbNoFile, nullptr, 0);
    EXPECT_EQ(std::string(dberr.object, 40), std::string(40, '\0'));
    derror();
}

TEST(DosToErrno, Table) {
    const int expect[] = {6, 14, 2, 2, 24, 13, 9, 14, 12, 14, 8, 8, 14, 14, 6, 6, 13, 18, 2};
    for (int e = 0; e <= 18; ++e)
        EXPECT_EQ(dostoerrno(e), expect[e]) << "DOS error " << e;
    // Numbers outside 0 to 18 fall back to 6, the same result as for 0.
    for (int e : {19, 31, 0x50, -1})
        EXPECT_EQ(dostoerrno(e), 6) << "DOS error " << e;
}

}   // namespace
