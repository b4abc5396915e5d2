// Field lists: the caller's record as a packed list of named fields.
#include <new>

#include "db/db.h"

DB_IDENT("dblist", "1.2");

std::int32_t dblist(const char* const* names, DbFile* db) {
    if (!dcheck(db, 0))
        return -1;
    if (db->dict == nullptr) {
        dseterr(kOpBlist, kDbNoDict, db->name.get(), 0);
        return -1;
    }
    db->fieldlist.reset();
    db->nfieldlist = 0;
    int count = 0;
    while (names != nullptr && names[count] != nullptr)
        ++count;
    db->fieldlist.reset(new (std::nothrow) DbListEntry[count > 0 ? count : 1]);
    if (!db->fieldlist) {
        dseterr(kOpBlist, kDbNoListMem, nullptr, 0);
        return -1;
    }
    std::int32_t p = 0;
    for (int i = 0; i < count; ++i) {
        const DbField* f = dtfind(db->dict, names[i]);
        if (f == nullptr) {
            dseterr(kOpBlist, kDbNoField, names[i], 0);
            return -1;   // the entries so far stay in force
        }
        p = dalign(p, f->type, f->elemsize);
        DbListEntry& e = db->fieldlist[db->nfieldlist++];
        e.length = f->length;
        e.recpos = static_cast<std::int16_t>(f->offset + db->dataoff);
        e.userpos = p;
        e.type = f->type;
        p += f->length;
    }
    return p;
}
