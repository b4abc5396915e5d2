// Closing a database and releasing shared files.
#include "db/dx.h"
#include "dos/dos.h"

DB_IDENT("dclose", "1.2");

DbFile::~DbFile() { dtclose(dict); }

void DbScratchFree::operator()(DbScratch* s) const { delete s; }

DbScratch& dbscratch(DbFile* db) {
    if (!db->scratch)
        db->scratch.reset(new DbScratch);   // short of memory, as any buffer's growth
    return *db->scratch;
}

int dclose(DbFile* db) {
    if (!dcheck(db, 0))
        return -1;
    dshclose(db->fd);
    if (db->ishare != nullptr)
        dshclose(db->ifd);
    for (DbFile** p = &dbfiles; *p != nullptr; p = &(*p)->next) {
        if (*p == db) {
            *p = db->next;
            break;
        }
    }
    delete db;
    return 1;
}

int dshclose(int fd) {
    for (DbShared** p = &dbshared; *p != nullptr; p = &(*p)->next) {
        DbShared* e = *p;
        if (e->fd != fd)
            continue;
        diosettle(e);
        if (--e->refs <= 0) {
            dos_close(e->fd);
            *p = e->next;
            delete e;
        }
        return fd;
    }
    return -1;
}
