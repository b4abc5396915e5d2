// The last-error record.
#include <cstring>

#include "db/db.h"

// Holds one failure at a time: dseterr overwrites whatever was there and marks it pending, and
// derror hands the code out once and drops the mark. The record itself stays readable in dberr, so
// code in the engine can look at dberr.code without consuming the error. dberrwords is separate
// from that state and only turns a code into text.
DB_IDENT("derror", "1.1");

// Process-wide by contract: every operation leaves its failure here, and
// derror is how a caller fetches it.
DbError dberr;

void dseterr(int opno, int code, const char* object, std::int32_t value) {
    dberr.code = static_cast<std::int16_t>(code);
    dberr.opno = static_cast<std::int16_t>(opno);
    // Clearing first removes the tail of an earlier, longer name: a 5-character name copies 5
    // bytes and leaves 35 zeros behind it. A null object leaves the field all zeros.
    std::memset(dberr.object, 0, sizeof dberr.object);
    if (object != nullptr) {
        // 40 characters or more fill the field without a terminator.
        std::size_t n = strnlen(object, sizeof dberr.object);
        std::memcpy(dberr.object, object, n);
    }
    dberr.value = value;
    dberr.pending = 1;
}

int derror() {
    if (dberr.pending == 0)
        return 0;
    // Only the mark is cleared, so a second call returns 0 while code, opno, object and value keep
    // their contents until the next dseterr.
    dberr.pending = 0;
    return dberr.code;
}

namespace {

struct CodeWords {
    int code;
    const char* words;
};

// Every code a caller may meet, with its meaning. Codes 1020, 1022 and
// 1030 to 1032 are never raised.
constexpr CodeWords kCodeWords[] = {
    {-1, "the database is not open"},
    {97, "no current record"},
    {98, "the lock file is damaged"},
    {99, "in use: a lock was refused or not given back"},
    {kDbNoDescMem, "no memory for a database descriptor"},
    {kDbNoFile, "a file cannot be found, opened or reached"},
    {kDbNoDict, "no dictionary"},
    {kDbNoCreate, "a file cannot be created"},
    {kDbBadMode, "not an open mode"},
    {kDbBadDict, "the dictionary is unusable"},
    {kDbNoKeyMem, "no memory for the key tables"},
    {kDbNotOpen, "the database is not open"},
    {kDbNotFound, "no record found"},
    {kDbNoRead, "not open for reading"},
    {kDbEmptyIndex, "the index is empty"},
    {kDbFull, "the hashed file is full along the probe sequence"},
    {kDbNoWrite, "not open for writing"},
    {kDbNoCurrent, "no current record"},
    {kDbKeyChange, "the change would alter key 0"},
    {kDbNotActive, "the record is not active"},
    {kDbRange, "record number out of range"},
    {kDbShortIo, "a short read or write, or a damaged index block"},
    {kDbNoListMem, "no memory for a field list"},
    {kDbIndexInit, "the new index file cannot be written"},
    {kDbNoField, "no such field"},
    {kDbNoMem, "out of memory"},
    {kDbKey0NotIndexed, "key 0 of a file that is not indexed"},
    {kDbBadKey, "no such key"},
    {kDbNoIndex, "the database has no index"},
    {kDbIndexUpdate, "an index update failed"},
    {kDbIndexLost, "the index file is missing or cut short"},
    {kDbNoPosition, "no current index position"},
    {kDbDictMode, "a dictionary is only read"},
    {kDbDictMem, "no memory for the dictionary, or a name too long"},
    {kDbDictRead, "the dictionary cannot be read"},
};

}   // namespace

const char* dberrwords(int code) {
    for (const CodeWords& c : kCodeWords)
        if (c.code == code)
            return c.words;
    // A code outside the table gives null, which a caller must test before printing.
    return nullptr;
}
