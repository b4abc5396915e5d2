// Opening and closing databases: modes, file creation, shared handles and
// their identity, the descriptor check, key geometry, damaged dictionaries
// and field lists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "dos/dos.h"
#include "tests/records/fixture.h"

using namespace std::string_literals;

namespace {

// An indexed file with a secondary key.
constexpr char kIdx[] =
    "reclen 40\ndataoff 4\norg indexed\nflags 1\n"
    "field ID type=text length=10\nfield NAME type=text length=20\nfield N type=int length=2\n"
    "key 0 ID\nkey 1 NAME N\n";

// Walks the shared table. An open database with an index accounts for two entries, one for the
// data file and one for the index, and several descriptors on the same files add none. Zero after
// a failed open shows that it released what it had taken.
int shared_count() {
    int n = 0;
    for (DbShared* e = dbshared; e != nullptr; e = e->next)
        ++n;
    return n;
}

// Walks the list of open descriptors, where two opens of one database count as two.
int open_count() {
    int n = 0;
    for (DbFile* d = dbfiles; d != nullptr; d = d->next)
        ++n;
    return n;
}

// The first character of the mode string decides: "rw+" opens for reading only and "update" is the
// same as "u". Only w empties the files.
TEST(Open, Modes) {
    struct Case {
        const char* mode;
        int bits;
        bool truncates;
    } cases[] = {
        {"r", kModeRead, false}, {"u", kModeUpdate, false}, {"a", kModeAppend, false},
        {"w", kModeWrite, true}, {"rw+", kModeRead, false}, {"update", kModeUpdate, false},
    };
    for (const Case& c : cases) {
        tt::TempDir dir;
        std::string path = fx::make(dir, "DB", kIdx);
        tt::write_file(path, fx::rec(40, 4, 'a', "X"));
        // The index is filled with ones so that an untouched index can be told from one that mode
        // w has reset to 1024 zero bytes.
        tt::write_file(path + ".i", std::string(1024, '\1'));
        DbFile* db = dopen(path.c_str(), c.mode);
        ASSERT_NE(db, nullptr) << c.mode << " " << fx::err();
        // Closes the descriptor at the end of each pass, before the temporary directory declared
        // above it goes.
        fx::Closer close{db};
        EXPECT_EQ(db->mode, c.bits) << c.mode;
        EXPECT_EQ(db->current, 1);
        EXPECT_EQ(db->valid, 0);
        EXPECT_EQ(db->keyno, 1);   // key nkeys stays current
        // Each key owns eight consecutive slots in keyparts, so the parts of key 1 start at slot
        // 8.
        EXPECT_EQ(db->curparts, &db->keyparts[8]);
        EXPECT_EQ(db->ipos, -1);
        EXPECT_EQ(db->reclen, 40);
        EXPECT_EQ(db->dataoff, 4);
        EXPECT_EQ(db->org, 5);
        EXPECT_EQ(db->flags, 1);
        EXPECT_EQ(db->plimit, 0);
        EXPECT_EQ(db->dshare->rw, 2);
        EXPECT_EQ(db->ishare->rw, 2);   // read-write whenever the system allows
        EXPECT_EQ(tt::read_file(path).size(), c.truncates ? 0u : 40u) << c.mode;
        EXPECT_EQ(tt::read_file(path + ".i"), std::string(1024, c.truncates ? '\0' : '\1')) << c.mode;
        EXPECT_EQ(derror(), 0) << c.mode;
    }
}

// The error names the mode string and not the path. Capitals and a leading blank are refused too,
// so the string is neither folded nor trimmed.
TEST(Open, BadModeNamesTheModeString) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "DB", kIdx);
    for (const char* mode : {"x", "", "R", "W", " r"}) {
        EXPECT_EQ(dopen(path.c_str(), mode), nullptr) << mode;
        EXPECT_EQ(fx::err_object(), mode);
        EXPECT_EQ(fx::err(), "1005/15") << mode;
    }
    // A null mode gets the same code as an unknown one, and is tried apart from the loop because
    // it has no text to compare with the error object.
    EXPECT_EQ(dopen(path.c_str(), nullptr), nullptr);
    EXPECT_EQ(fx::err(), "1005/15");
    EXPECT_EQ(open_count(), 0);
}

TEST(Open, MissingFiles) {
    tt::TempDir dir;
    std::string path = dir / "DB";
    // The data file is looked for before the dictionary: both are absent here, and the operation
    // number is 15, that of the open, where a failing dictionary load gives 39.
    for (const char* mode : {"r", "u", "a"}) {
        EXPECT_EQ(dopen(path.c_str(), mode), nullptr);
        EXPECT_EQ(dberr.value, ENOENT);
        EXPECT_EQ(fx::err(), "1002/15") << mode;
    }
    // Mode w creates the data file, which stays (empty) when the
    // dictionary is missing.
    tt::write_file(path, "old data");
    // Mode w empties the data file before the dictionary is read, so the 8 old bytes are lost
    // although the open then fails in the dictionary load (39).
    EXPECT_EQ(dopen(path.c_str(), "w"), nullptr);
    EXPECT_EQ(fx::err(), "1002/39");
    EXPECT_TRUE(tt::exists(path));
    EXPECT_EQ(tt::read_file(path), "");
    EXPECT_EQ(open_count(), 0);
    EXPECT_EQ(shared_count(), 0);

    // In a directory that does not exist mode w cannot create the data file, which is 1004 rather
    // than the 1002 of a file that was not found.
    std::string nodir = dir / "none/DB";
    EXPECT_EQ(dopen(nodir.c_str(), "w"), nullptr);
    EXPECT_EQ(dberr.value, ENOENT);
    EXPECT_EQ(fx::err(), "1004/15");
}

// The data file has no records here, which is what allows the index to be made. A fresh index is
// 1024 zero bytes, and reading mode makes it just as the others do.
TEST(Open, MissingIndexIsCreatedInEveryMode) {
    for (const char* mode : {"r", "u", "a", "w"}) {
        tt::TempDir dir;
        std::string path = fx::make(dir, "DB", kIdx);
        ::unlink((path + ".i").c_str());
        DbFile* db = dopen(path.c_str(), mode);
        ASSERT_NE(db, nullptr) << mode << " " << fx::err();
        EXPECT_EQ(tt::read_file(path + ".i"), std::string(1024, '\0')) << mode;
        EXPECT_EQ(derror(), 0) << mode;   // nothing left over from the search for it
        EXPECT_EQ(dclose(db), 1);
        EXPECT_EQ(shared_count(), 0);
    }
}

// While the data file holds records, an index file that is missing or
// shorter than an empty index would leave them all without entries: the
// open refuses it (1029, the index path, its size or -1), in every mode
// but w, makes and changes no file, and holds nothing afterwards. A data
// file of no records (record 0 alone, the reserved one) still gets its
// index made, and an empty one is used.
TEST(Open, LostIndexIsRefusedWhileTheDataFileHoldsRecords) {
    struct Case {
        const char* what;
        // Besides -1, the value -2 marks the link to /proc/self/mem, a file this test does not
        // write and whose size is reported as 0.
        int size;    // -1: no file
        bool link;   // a symbolic link to a file of this size
    };
    // The sizes stop at 1023, one byte below the 1024 of an empty index, which is the shortest
    // index accepted beside records.
    const Case cases[] = {
        {"missing", -1, false},
        {"dangling link", -1, true},
        {"empty", 0, false},
        {"one block", 512, false},
        {"one byte short", 1023, false},
        {"link to an empty file", 0, true},
        {"link to /proc/self/mem", -2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tt::TempDir dir;
        std::string path = fx::make(dir, "DB", kIdx);
        const std::string index = path + ".i";
        ::unlink(index.c_str());
        // A relative spelling is avoided: the link holds the full path of its target.
        const std::string target = c.size == -2 ? "/proc/self/mem" : dir / "target.i";
        if (c.size >= 0)
            tt::write_file(c.link ? target : index, std::string(static_cast<std::size_t>(c.size), '\0'));
        if (c.link) {
            ASSERT_EQ(::symlink(target.c_str(), index.c_str()), 0);
        }
        // A link to nothing counts as no file, so both cases of size -1 must report -1, while a
        // short index reports its real size, such as 512.
        const bool there = c.size != -1;
        const int size = c.size == -2 ? 0 : c.size;
        // Both images are two records of 40 bytes, record 0 and record 1. In the second one record
        // 1 has status d, and that alone is enough to have the open refused.
        for (const std::string& data :
             {fx::rec(40, 4, 'a') + fx::rec(40, 4, 'a', "X"), fx::rec(40, 4, 'a') + fx::rec(40, 4, 'd')}) {
            tt::write_file(path, data);
            for (const char* mode : {"r", "u", "a"}) {
                EXPECT_EQ(dopen(path.c_str(), mode), nullptr) << mode;
                // The object and the value are looked at before fx::err(), which fetches the
                // pending error.
                EXPECT_EQ(fx::err_object(), index.substr(0, 40));
                EXPECT_EQ(dberr.value, there ? size : -1);
                EXPECT_EQ(fx::err(), "1029/15") << mode;
                EXPECT_EQ(open_count(), 0);
                EXPECT_EQ(shared_count(), 0);
            }
            EXPECT_EQ(tt::read_file(path), data);
        }
        // Nothing made, nothing changed.
        if (c.size == -1) {
            // For the dangling link it is the target that is looked for, since a file created
            // through the link would appear there.
            EXPECT_FALSE(tt::exists(c.link ? target : index));
        } else if (c.size >= 0) {
            EXPECT_EQ(tt::read_file(index), std::string(static_cast<std::size_t>(c.size), '\0'));
        }

        // The rebuild's open takes it as it is, makes none, and keeps every
        // operation off the index it lacks.
        DbFile* db = dopen(path.c_str(), "u", DbOpenOptions{.keep_lost_index = true});
        ASSERT_NE(db, nullptr) << fx::err();
        EXPECT_EQ(db->ishare == nullptr, !there);
        EXPECT_FALSE(tt::exists(c.link ? target : index) && !there);
        if (!there) {
            // Selecting an index and inserting both need the index and are refused with 1029.
            // Counting records needs only the data file: 80 bytes are two records of 40, less the
            // reserved record 0, which gives 1.
            EXPECT_EQ(dseti(0, db), -1);
            EXPECT_EQ(fx::err(), "1029/0");
            // The caller's record is the data area alone, 40 - 4 = 36 bytes.
            std::string u(36, '\0');
            EXPECT_EQ(dinsert(u.data(), db), -1);
            EXPECT_EQ(fx::err(), "1029/0");
            EXPECT_EQ(dnrec(db), 1);
        }
        EXPECT_EQ(dclose(db), 1);
        EXPECT_EQ(shared_count(), 0);

        // No records: as for a new database.
        for (const std::string& data : {std::string(), fx::rec(40, 4, 'a')}) {
            tt::write_file(path, data);
            db = dopen(path.c_str(), "r");
            // The dangling link fails here too, but with the code for a file that could not be
            // created (1004) instead of 1029, because with no records the open does try to make an
            // index.
            if (c.size == -1 && c.link) {
                EXPECT_EQ(db, nullptr);   // nothing is made through a link to nothing
                EXPECT_EQ(fx::err(), "1004/15");
                EXPECT_FALSE(tt::exists(target));
                continue;
            }
            ASSERT_NE(db, nullptr) << fx::err();
            EXPECT_EQ(derror(), 0);
            if (!there) {
                EXPECT_EQ(tt::read_file(index), std::string(1024, '\0'));
            } else if (c.size >= 0) {
                // An index shorter than 1024 bytes is used as it stands and is not filled up by an
                // open for reading.
                EXPECT_EQ(tt::read_file(index).size(), static_cast<std::size_t>(c.size));
            }
            EXPECT_EQ(dclose(db), 1);
            // The index made in this pass is removed, so that the second data image also starts
            // without one.
            if (!there)
                ::unlink(index.c_str());
        }
    }
}

// Two openers of a new database: the second finds the index the first made
// and neither truncates it.
TEST(Open, IndexMadeByAnotherOpenerStands) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "DB", kIdx);
    const std::string index = path + ".i";
    // The file is the 1024 bytes of an empty index and 512 more, as if the other opener had
    // already added to it. The size of 1536 afterwards shows that the open did not cut it back to
    // 1024.
    tt::write_file(index, std::string(1024, '\0') + std::string(512, '\7'));
    DbFile* db = dopen(path.c_str(), "u");
    ASSERT_NE(db, nullptr) << fx::err();
    EXPECT_EQ(tt::read_file(index).size(), 1536u);
    dclose(db);
}

// An index is needed when the organisation is indexed or when there is a key beyond key 0. A
// hashed file with key 0 alone has none, while a sequential file with key 1 has one.
TEST(Open, WhoHasAnIndex) {
    struct Case {
        const char* text;
        bool index;
    } cases[] = {
        {fx::kSeq, false},
        {"reclen 8\norg hashed\nnrecs 10\nfield A type=text length=4\nkey 0 A\n", false},
        {"reclen 8\norg indexed\nfield A type=text length=4\nkey 0 A\n", true},
        {"reclen 8\norg sequential\nfield A type=text length=4\nkey 0 A\nkey 1 A\n", true},
    };
    for (const Case& c : cases) {
        tt::TempDir dir;
        schema::Dict d = fx::dict(c.text);
        std::string path = dir / "DB";
        // The two files are written by hand instead of with fx::make, which would create the index
        // itself and hide whether the open did.
        tt::write_file(path, "");
        fx::write_dict(path, schema::encode(d));
        DbFile* db = dopen(path.c_str(), "r");
        ASSERT_NE(db, nullptr) << c.text << fx::err();
        EXPECT_EQ(db->ishare != nullptr, c.index) << c.text;
        EXPECT_EQ(tt::exists(path + ".i"), c.index) << c.text;
        // The node buffer goes with the index: a descriptor without one has no buffer.
        EXPECT_EQ(db->nodebuf != nullptr, c.index);
        dclose(db);
    }
}

TEST(Open, IndexCreationFailures) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "DB", kIdx);
    ::unlink((path + ".i").c_str());
    // No file is created through a symbolic link whose target is missing.
    ASSERT_EQ(::symlink("DB.elsewhere", (path + ".i").c_str()), 0);
    EXPECT_EQ(dopen(path.c_str(), "r"), nullptr);
    EXPECT_EQ(fx::err_object(), (path + ".i").substr(0, 40));
    // ELOOP is the system's answer to a creation that must not follow a link; the missing target
    // would otherwise have been created.
    EXPECT_EQ(dberr.value, ELOOP);
    EXPECT_FALSE(tt::exists(dir / "DB.elsewhere"));
    EXPECT_EQ(fx::err(), "1004/15");
    ::unlink((path + ".i").c_str());

    // This time the file can be created, and it is the first write, the one that fills it, that
    // fails. Hence 1021 with EIO instead of 1004, and both the descriptor and the shared entries
    // must be given up again.
    dos_fail_write_at(1);
    EXPECT_EQ(dopen(path.c_str(), "u"), nullptr);
    dos_fail_write_at(0);
    EXPECT_EQ(dberr.value, EIO);
    EXPECT_EQ(fx::err(), "1021/15");
    EXPECT_EQ(open_count(), 0);
    EXPECT_EQ(shared_count(), 0);
}

// A directory is not a file: it cannot be opened as the data file, the
// dictionary or the index, in any mode.
TEST(Open, DirectoriesAreRefused) {
    // The expected object shows who reports: a dictionary that cannot be opened is reported under
    // the database path, without ".d", and operation 39, whereas an index is reported under its
    // own path and operation 15.
    struct Case {
        const char* dir;   // which of the three names is a directory
        const char* mode;
        const char* err;
        const char* object;
    } cases[] = {
        {"DB", "r", "1002/15", "DB"},   {"DB", "u", "1002/15", "DB"},     {"DB.d", "r", "1002/39", "DB"},
        {"DB.d", "u", "1002/39", "DB"}, {"DB.i", "r", "1002/15", "DB.i"}, {"DB.i", "u", "1002/15", "DB.i"},
    };
    for (const Case& c : cases) {
        tt::TempDir dir;
        fx::make(dir, "DB", kIdx);
        ::unlink((dir / c.dir).c_str());
        tt::make_dir(dir / c.dir);
        EXPECT_EQ(dopen((dir / "DB").c_str(), c.mode), nullptr) << c.dir << " " << c.mode;
        // The value must be EISDIR in reading mode as well, where the system itself would let a
        // directory be opened.
        EXPECT_EQ(dberr.value, EISDIR) << c.dir << " " << c.mode;
        EXPECT_EQ(fx::err_object(), (dir / c.object).substr(0, 40));
        EXPECT_EQ(fx::err(), c.err) << c.dir << " " << c.mode;
        EXPECT_EQ(open_count(), 0);
        EXPECT_EQ(shared_count(), 0);
    }
    tt::TempDir dir;
    fx::make(dir, "DB", kIdx);
    tt::make_dir(dir / "SUB.d");
    EXPECT_EQ(dt_open((dir / "SUB").c_str(), "w"), nullptr);   // as a missing dictionary, before the mode
    EXPECT_EQ(fx::err(), "1002/39");
}

TEST(Open, SharedHandles) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "DB", kIdx);
    // Record 0 is the reserved one, so FIRST is record 1 and SECOND record 2.
    tt::write_file(path, fx::rec(40, 4, '\0') + fx::rec(40, 4, 'a', "FIRST") + fx::rec(40, 4, 'a', "SECOND"));
    DbFile* a = dopen(path.c_str(), "r");
    DbFile* b = dopen(path.c_str(), "rb");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(dbfiles, b);   // newest first
    EXPECT_EQ(b->next, a);
    EXPECT_EQ(a->dshare, b->dshare);
    EXPECT_EQ(a->dshare->refs, 2);
    EXPECT_EQ(a->ishare, b->ishare);
    EXPECT_EQ(a->ishare->refs, 2);
    // Two descriptors, but two entries in all: one for the data file and one for the index, each
    // with two references.
    EXPECT_EQ(shared_count(), 2);
    // What is shared is the open file. The record buffer and the position belong to each
    // descriptor, so reading record 2 through a leaves b at record 1.
    EXPECT_NE(a->recbuf.get(), b->recbuf.get());

    char ua[36] = {}, ub[36] = {};
    EXPECT_EQ(dgetrec(ua, 2, a), 2);
    EXPECT_EQ(dgetrec(ub, 1, b), 1);
    EXPECT_EQ(a->current, 2);
    EXPECT_EQ(b->current, 1);
    EXPECT_STREQ(ua, "SECOND");

    // Closing a only drops a reference; b must still be able to read through the shared entry,
    // which goes with the last close.
    EXPECT_EQ(dclose(a), 1);
    EXPECT_EQ(b->dshare->refs, 1);
    EXPECT_EQ(dgetrec(ub, 2, b), 2);
    EXPECT_STREQ(ub, "SECOND");
    EXPECT_EQ(dclose(b), 1);
    EXPECT_EQ(shared_count(), 0);
    EXPECT_EQ(open_count(), 0);
}

TEST(Open, ReadOnlyHandleRefusesReadWrite) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "DB", fx::kSeq);
    DbFile* r = dopen(path.c_str(), "r");
    ASSERT_NE(r, nullptr);
    // Although r was opened for reading, its entry is read-write, so the update descriptor can
    // join it.
    DbFile* u = dopen(path.c_str(), "u");   // the read-write open had succeeded
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(r->dshare, u->dshare);
    dclose(u);

    r->dshare->rw = 0;   // as if only a read-only open had been possible
    EXPECT_EQ(dopen(path.c_str(), "u"), nullptr);
    // The refusal comes from the shared entry and not from a system call, so there is no error
    // number and the value is -1.
    EXPECT_EQ(dberr.value, -1);
    EXPECT_EQ(fx::err(), "1002/15");
    DbFile* r2 = dopen(path.c_str(), "r");   // reading may still share it
    ASSERT_NE(r2, nullptr);
    EXPECT_EQ(r2->dshare->refs, 2);
    dclose(r2);
    dclose(r);
    EXPECT_EQ(shared_count(), 0);
}

// A file the process may only read: the shared entry is read-only, and a
// read-write open of it fails. Run as an ordinary user, since permissions do
// not bind the superuser.
TEST(Open, ReadOnlyFile) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "DB", fx::kSeq);
    ::chmod(dir.path.c_str(), 0755);
    ::chmod(path.c_str(), 0444);
    ::chmod((path + ".d").c_str(), 0444);
    // EXPECT_EXIT runs this in a child process, so the change of user does not reach the other
    // tests. Each step that goes wrong has its own exit code, 10 to 13, which tells where the
    // scenario stopped.
    auto scenario = [&path]() {
        // The group is changed first, because once the user has been changed the process may no
        // longer change its group.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            std::_Exit(10);
        DbFile* r = dopen(path.c_str(), "r");
        if (r == nullptr || r->dshare->rw != 0)
            std::_Exit(11);
        // While r is open its read-only entry decides, with value -1. After r is closed the entry
        // is gone, and the system refuses the file with EACCES.
        if (dopen(path.c_str(), "u") != nullptr || dberr.code != 1002 || dberr.value != -1)
            std::_Exit(12);
        dclose(r);
        if (dopen(path.c_str(), "u") != nullptr || dberr.code != 1002 || dberr.value != EACCES)
            std::_Exit(13);   // now it fails on the file itself
        std::_Exit(0);
    };
    EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// The identity of a file in the shared table, on drive A whose current
// directory is its root.
class Identity : public ::testing::Test {
protected:
    tt::TempDir dir;
    std::string old_cwd;
    // Drive A is mapped to the temporary directory, which is also made the current directory. That
    // way "A:\DB\NAME", "A:DB\NAME" and "db/name" can all lead to the same host file.
    void SetUp() override {
        ::setenv("TOLVANE_DRIVE_A", dir.path.c_str(), 1);
        char buf[4096];
        old_cwd = ::getcwd(buf, sizeof buf);
        ASSERT_EQ(::chdir(dir.path.c_str()), 0);
        tt::make_dir(dir / "db");
        fx::make(dir, "db/name", fx::kSeq);
    }
    // The old directory and the environment are put back here, before the member dir is destroyed,
    // so that later tests do not run with a changed working directory.
    void TearDown() override {
        EXPECT_EQ(::chdir(old_cwd.c_str()), 0);
        ::unsetenv("TOLVANE_DRIVE_A");
    }
    // Opens every name in mode r and gives the number of distinct entries.
    int entries_for(std::initializer_list<const char*> names) {
        // The descriptors are kept open together until the count is taken, since an entry goes
        // with its last close. The files have no index, so the count is that of distinct data
        // files.
        std::vector<DbFile*> dbs;
        for (const char* n : names) {
            DbFile* db = dopen(n, "r");
            EXPECT_NE(db, nullptr) << n << " " << fx::err();
            if (db != nullptr)
                dbs.push_back(db);
        }
        int n = shared_count();
        for (DbFile* db : dbs)
            dclose(db);
        EXPECT_EQ(shared_count(), 0);
        return n;
    }
};

// Separators, letter case, the drive prefix, and relative or host paths make no difference to the
// identity of a file.
TEST_F(Identity, SpellingsOfOneFileShareAnEntry) {
    EXPECT_EQ(entries_for({"a:/db/name", "A:\\DB\\NAME"}), 1);
    EXPECT_EQ(entries_for({"A:\\DB\\NAME", "A:DB\\NAME", "db/name", "DB\\NAME"}), 1);
    EXPECT_EQ(entries_for({"A:\\db\\name", (dir.path + "/db/name").c_str(), (dir.path + "/DB/NaMe").c_str()}), 1);
}

// Dot components are not resolved when identities are compared, so a path with ".." is another
// entry than the plain path to the same file. Two spellings with the same dots still share one.
TEST_F(Identity, DotComponentsGetTheirOwnEntry) {
    EXPECT_EQ(entries_for({"A:\\DB\\NAME", "A:\\DB\\..\\DB\\NAME"}), 2);
    EXPECT_EQ(entries_for({"db/name", "./db/name"}), 2);
    EXPECT_EQ(entries_for({"A:\\DB\\..\\DB\\NAME", "A:/DB/../DB/NAME"}), 1);
}

TEST_F(Identity, DifferentFilesNeverShare) {
    // Two host files whose names differ only in case.
    fx::make(dir, "db/NAME", fx::kSeq);
    tt::write_file(dir / "db/name", fx::rec(20, 2, 'a', "LOWER"));
    tt::write_file(dir / "db/NAME", fx::rec(20, 2, 'a', "UPPER"));
    // With both files present each name must reach the one whose case it matches. Sharing by a
    // comparison that ignores case alone would give both descriptors the same entry and the same
    // record.
    DbFile* lower = dopen("A:\\db\\name", "r");
    DbFile* upper = dopen("A:\\DB\\NAME", "r");
    ASSERT_NE(lower, nullptr);
    ASSERT_NE(upper, nullptr);
    EXPECT_NE(lower->dshare, upper->dshare);
    char u[18] = {};
    // Record 1 is the first 20 bytes of this file; with flags 1, as in kIdx, the first record is
    // number 0 and reserved.
    EXPECT_EQ(dgetrec(u, 1, lower), 1);
    EXPECT_STREQ(u, "LOWER");
    EXPECT_EQ(dgetrec(u, 1, upper), 1);
    EXPECT_STREQ(u, "UPPER");
    dclose(lower);
    dclose(upper);
}

TEST_F(Identity, LongPaths) {
    // Each step adds 41 characters to the 2 of "db", giving 43, 84, 125, 166 and then 207, where
    // the loop ends.
    std::string sub = "db";
    while (sub.size() < 200)
        sub += "/" + std::string(40, 's');
    tt::make_dir(dir / sub);
    fx::make(dir, sub + "/name", fx::kSeq);
    std::string dos = "A:\\" + sub + "\\name";
    // The two names differ in form and in the case of the last part, so a long path must be
    // compared to its very end.
    EXPECT_EQ(entries_for({dos.c_str(), (sub + "/NAME").c_str()}), 1);
}

// Modes a and w do not allow reading (1010), mode r does not allow writing (1013), and a file
// without an index fails a check that needs one (1027). A need of 0 asks only for an open
// descriptor.
TEST(Check, AccessByMode) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "DB", kIdx);
    std::string seq = fx::make(dir, "SEQ", fx::kSeq);
    struct Case {
        const char* file;
        const char* mode;
        int need;
        int code;   // 0: passes
    } cases[] = {
        {"DB", "r", kNeedRead | kNeedIndex, 0},
        {"DB", "u", kNeedRead | kNeedWrite, 0},
        {"DB", "a", kNeedWrite, 0},
        {"DB", "w", kNeedWrite, 0},
        {"DB", "a", kNeedRead, 1010},
        {"DB", "w", kNeedRead, 1010},
        {"DB", "r", kNeedWrite, 1013},
        {"SEQ", "u", kNeedIndex, 1027},
        {"SEQ", "u", 0, 0},
    };
    for (const Case& c : cases) {
        DbFile* db = dopen((dir / c.file).c_str(), c.mode);
        ASSERT_NE(db, nullptr);
        // An arbitrary position is set so that it can be seen whether the check leaves it alone or
        // ends it with -1.
        db->current = 5;
        EXPECT_EQ(dcheck(db, c.need), c.code == 0 ? 1 : 0) << c.file << " " << c.mode;
        EXPECT_EQ(db->current, c.code == 0 ? 5 : -1);   // a failed check ends the position
        if (c.code != 0) {
            EXPECT_EQ(fx::err_object(), (dir / c.file).substr(0, 40));
            EXPECT_EQ(fx::err(), std::to_string(c.code) + "/0");
        }
        dclose(db);
    }
}

TEST(Check, ClosedDescriptors) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "DB", kIdx);
    DbFile* db = dopen(path.c_str(), "u");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(dclose(db), 1);
    // The pointer is passed again after the close: dclose and dnrec must both recognise it as no
    // longer open and answer 1008, as dclose does for null.
    EXPECT_EQ(dclose(db), -1);
    EXPECT_EQ(fx::err(), "1008/0");
    EXPECT_EQ(dclose(nullptr), -1);
    EXPECT_EQ(fx::err(), "1008/0");
    EXPECT_EQ(dnrec(db), -1);
    EXPECT_EQ(fx::err(), "1008/0");

    // A descriptor whose shared entry is gone.
    DbFile* a = dopen(path.c_str(), "u");
    ASSERT_NE(a, nullptr);
    // The number is saved first because it is used twice: the first dshclose removes the index
    // entry behind the descriptor's back, and the second must find nothing left to close and
    // return -1.
    int ifd = a->ifd;
    dshclose(ifd);
    EXPECT_EQ(dcheck(a, 0), 0);
    EXPECT_EQ(fx::err(), "1008/0");
    EXPECT_EQ(dshclose(ifd), -1);
    // The entry this pointed to is gone, so the pointer is cleared before dclose, which then still
    // has the data file to release.
    a->ishare = nullptr;
    EXPECT_EQ(dclose(a), 1);
}

// The key length is the sum of the part lengths plus 4: key 1 is 30 + 2 + 4 = 36. A part of length
// 0 ends the list, so key 3 (C Z A) counts only C, 2 + 4 = 6, and key 4, with no parts, is 4. The
// longer the key, the fewer entries a node holds, down to 2 at the longest key, 245 + 4 = 249.
TEST(KeyGeometry, SelectKey) {
    schema::Dict d = fx::dict(
        "reclen 300\norg indexed\n"
        "field A type=text length=10\nfield B type=text length=30\nfield C type=int length=2\n"
        "field D type=text length=245 offset=0\nfield Z type=text length=0 offset=0\n"
        "key 0 A\nkey 1 B C\nkey 2 D\nkey 3 C Z A\nkey 4\n");
    tt::TempDir dir;
    DbFile* db = dopen(fx::make(dir, "DB", d).c_str(), "r");
    ASSERT_NE(db, nullptr) << fx::err();
    fx::Closer close{db};
    struct Case {
        int key, keylen, pernode;
    } cases[] = {{0, 14, 28}, {1, 36, 12}, {2, 249, 2}, {3, 6, 50}, {4, 4, 62}};
    for (const Case& c : cases) {
        EXPECT_EQ(dselkey(db, c.key), c.keylen) << c.key;
        EXPECT_EQ(db->keylen, c.keylen);
        EXPECT_EQ(db->pernode, c.pernode) << c.key;
        EXPECT_EQ(db->keyno, c.key);
        EXPECT_EQ(db->curparts, &db->keyparts[8 * c.key]);
    }
    // Part 1 of key 1 is field C. Its offset is 40 because A and B take the first 10 + 30 bytes of
    // the data area.
    const DbKeyPart& p = db->keyparts[8 * 1 + 1];
    EXPECT_EQ(p.length, 2);
    EXPECT_EQ(p.offset, 40);
    EXPECT_EQ(p.type, 2);
    EXPECT_EQ(p.count, 1);
    EXPECT_EQ(p.elemsize, 2);
}

// Dictionaries that would let a later operation reach outside a buffer are
// refused at open; the limits themselves are accepted.
TEST(Open, DamagedDictionaries) {
    const std::string f = "field A type=text length=10\n";
    // Several cases come in pairs on both sides of a limit. With reclen 20 and dataoff 4 the data
    // area is 16 bytes: a field of 16 fits, while B at offset 2 with length 15 ends at 17 and is
    // refused. With flags 1 and dataoff 3 a record of 7 bytes is accepted and one of 6 is not,
    // unless the file is hashed.
    struct Case {
        const char* what;
        // The elements of an array are checked as well as its length: offset 8 with length 10 ends
        // at 18 and would fit in 20, but two elements of 7 end at 22. The reclen of 40000 does not
        // fit a signed 16-bit number and is read as -25536.
        std::string text;
        // Key limits: an array part of 3 elements of 4 bytes needs 12 and is refused at length 10.
        // Key 0 as "A 0 9" opens although there is no field 9, because the 0 ends the list before
        // it.
        bool opens;
        // Fields are counted from 1 and keys from 0, so "second key bad" reports 1. A fault in the
        // header reports 0.
        int value;   // the field or key number reported
    } cases[] = {
        {"reclen 0", "reclen 0\n" + f, false, 0},
        {"reclen negative", "reclen 40000\n", false, 0},
        {"dataoff beyond reclen", "reclen 10\ndataoff 11\n", false, 0},
        {"dataoff negative", "reclen 10\ndataoff -1\n", false, 0},
        {"dataoff at reclen", "reclen 10\ndataoff 10\n", true, 0},
        {"nkeys 127", "reclen 20\nnkeys 127\n" + f, false, 0},
        {"nkeys 126", "reclen 20\nnkeys 126\n" + f, true, 0},
        {"nkeys -1", "reclen 20\nnkeys -1\n" + f, false, 0},
        {"hashed without slots", "reclen 20\norg hashed\nnrecs 0\n" + f + "key 0 A\n", false, 0},
        {"hashed", "reclen 20\norg hashed\nnrecs 1\n" + f + "key 0 A\n", true, 0},
        {"no room for the chain head", "reclen 6\ndataoff 3\nflags 1\n", false, 0},
        {"room for the chain head", "reclen 7\ndataoff 3\nflags 1\n", true, 0},
        {"hashed keeps no chain", "reclen 6\ndataoff 3\nflags 1\norg hashed\nnrecs 5\n", true, 0},
        {"field beyond the data area", "reclen 20\ndataoff 4\nfield A type=int length=2\nfield B type=text length=15\n",
         false, 2},
        {"field at the end", "reclen 20\ndataoff 4\nfield A type=text length=16\n", true, 0},
        {"field negative offset", "reclen 20\nfield A type=text length=2 offset=-1\n", false, 1},
        {"field negative length", "reclen 20\nfield A type=text length=-2\n", false, 1},
        {"elements beyond", "reclen 20\nfield A type=text length=10 offset=8 count=2 elemsize=7\n", false, 1},
        {"elements inside", "reclen 20\ndataoff 0\nfield A type=text length=12 offset=8 count=2 elemsize=6\n", true, 0},
        {"array part too long", "reclen 40\nfield A type=text length=10 count=3 elemsize=4\nkey 0 A\n", false, 0},
        {"key of 246 bytes", "reclen 300\nfield A type=text length=246\nkey 0 A\n", false, 0},
        {"key of 245 bytes", "reclen 300\nfield A type=text length=245\nkey 0 A\n", true, 0},
        {"key names field 2 of 1", "reclen 20\n" + f + "key 0 A 2\n", false, 0},
        {"key list ends at 0", "reclen 20\n" + f + "key 0 A 0 9\n", true, 0},
        {"second key bad", "reclen 300\n" + f + "field B type=text length=250\nkey 0 A\nkey 1 B\n", false, 1},
    };
    for (const Case& c : cases) {
        tt::TempDir dir;
        std::string path = dir / "DB";
        schema::Dict d = fx::dict(c.text);
        // An empty data file is enough, since the open looks for it before it reads the
        // dictionary.
        tt::write_file(path, "");
        fx::write_dict(path, schema::encode(d));
        derror();
        DbFile* db = dopen(path.c_str(), "r");
        EXPECT_EQ(db != nullptr, c.opens) << c.what;
        if (db != nullptr) {
            dclose(db);
            continue;
        }
        EXPECT_EQ(dberr.value, c.value) << c.what;
        EXPECT_EQ(fx::err(), "1006/15") << c.what;
        EXPECT_EQ(open_count(), 0) << c.what;
        EXPECT_EQ(shared_count(), 0) << c.what;
    }
}

TEST(Open, NegativeFieldCount) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "DB", "reclen 20\n");
    std::string bytes = tt::read_file(path + ".d");
    // Two 16-bit words, the version and the header length, come before the header, and the field
    // count is at offset 16 in it. Both of its bytes set to 0xff make the count -1.
    bytes[4 + 16] = '\xff';
    bytes[4 + 17] = '\xff';
    tt::write_file(path + ".d", bytes);
    EXPECT_EQ(dopen(path.c_str(), "r"), nullptr);
    EXPECT_EQ(fx::err(), "1006/15");
}

// The field-list fixture: a char, an int, an array, a text.
constexpr char kList[] =
    "reclen 40\ndataoff 3\n"
    "field C type=char length=1\nfield I type=int length=2\nfield ARR type=text length=12 count=3 elemsize=4\n"
    "field T type=string length=5\nfield L type=8 length=4\nfield J type=9 length=2 elemsize=1\n";

TEST(FieldList, Layouts) {
    tt::TempDir dir;
    DbFile* db = dopen(fx::make(dir, "DB", kList).c_str(), "u");
    ASSERT_NE(db, nullptr) << fx::err();
    fx::Closer close{db};
    struct Case {
        std::vector<const char*> names;
        std::int32_t total;
        std::vector<std::array<int, 4>> entries;   // length, record pos, caller pos, type
    } cases[] = {
        {{"C", "I"}, 4, {{1, 3, 0, 6}, {2, 4, 2, 2}}},
        {{"I", "C", "T"}, 8, {{2, 4, 0, 2}, {1, 3, 2, 6}, {5, 18, 3, 7}}},
        {{"C", "L"}, 6, {{1, 3, 0, 6}, {4, 23, 2, 8}}},
        {{"C", "J"}, 3, {{1, 3, 0, 6}, {2, 27, 1, 9}}},   // element size 1: no alignment
        {{"C", "ARR[2]", "ARR[3]"}, 9, {{1, 3, 0, 6}, {4, 10, 1, 1}, {4, 14, 5, 1}}},
        {{}, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<const char*> names = c.names;
        // dblist takes no count; the null pointer ends the names. An empty list is valid and still
        // leaves a non-null fieldlist.
        names.push_back(nullptr);
        EXPECT_EQ(dblist(names.data(), db), c.total);
        ASSERT_EQ(db->nfieldlist, static_cast<int>(c.entries.size()));
        ASSERT_NE(db->fieldlist, nullptr);
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            const DbListEntry& e = db->fieldlist[i];
            EXPECT_EQ((std::array<int, 4>{e.length, e.recpos, static_cast<int>(e.userpos), e.type}), c.entries[i])
                << c.total << " entry " << i;
        }
    }
}

TEST(FieldList, Failures) {
    tt::TempDir dir;
    DbFile* db = dopen(fx::make(dir, "DB", kList).c_str(), "u");
    ASSERT_NE(db, nullptr);
    const char* names[] = {"C", "NOPE", "I", nullptr};
    EXPECT_EQ(dblist(names, db), -1);
    EXPECT_EQ(fx::err_object(), "NOPE");
    EXPECT_EQ(fx::err(), "1023/1");
    EXPECT_EQ(db->nfieldlist, 1);   // the list so far stays in force

    // The dictionary is taken away only to provoke 1003, and put back before dclose so that the
    // descriptor is whole again when it is closed.
    DbDict* dict = db->dict;
    db->dict = nullptr;
    EXPECT_EQ(dblist(names, db), -1);
    EXPECT_EQ(fx::err(), "1003/1");
    db->dict = dict;
    dclose(db);
    EXPECT_EQ(dblist(names, db), -1);
    EXPECT_EQ(fx::err(), "1008/0");
}

TEST(FieldList, LongListPositions) {
    // More names than a 16-bit caller position can count.
    tt::TempDir dir;
    DbFile* db = dopen(fx::make(dir, "DB", "reclen 300\nfield T type=text length=250\n").c_str(), "u");
    ASSERT_NE(db, nullptr);
    std::vector<const char*> names(200, "T");
    names.push_back(nullptr);
    // 200 names of 250 bytes make 50000, and the last one starts at 199 * 250 = 49750, beyond the
    // 32767 of a signed 16-bit position.
    EXPECT_EQ(dblist(names.data(), db), 50000);
    EXPECT_EQ(db->fieldlist[199].userpos, 49750);
    dclose(db);
}

}   // namespace

namespace {

// ---------------------------------------------------------------------------
// Files that are not regular files, and dictionaries refused for writing.

TEST(OpenSpecialFiles, OnlyRegularFilesAndNoWaiting) {
    alarm(20);   // an open that waits on a FIFO ends the test here
    struct Case {
        const char* what;
        const char* file;   // which of the three names is special
        const char* kind;   // fifo, zero (a link to /dev/zero) or dir
        // A directory gives EISDIR; a FIFO or a device gives EINVAL.
        int value;
    } cases[] = {
        {"dictionary FIFO", ".d", "fifo", EINVAL},     {"dictionary device", ".d", "zero", EINVAL},
        {"dictionary directory", ".d", "dir", EISDIR}, {"data FIFO", "", "fifo", EINVAL},
        {"data device", "", "zero", EINVAL},           {"index FIFO", ".i", "fifo", EINVAL},
        {"index device", ".i", "zero", EINVAL},        {"index directory", ".i", "dir", EISDIR},
    };
    for (const Case& c : cases) {
        for (const char* mode : {"r", "u"}) {
            SCOPED_TRACE(std::string(c.what) + " mode " + mode);
            tt::TempDir dir;
            std::string path = fx::make(dir, "DB", kIdx);
            std::string special = path + c.file;
            ::unlink(special.c_str());
            if (std::string(c.kind) == "fifo")
                ASSERT_EQ(::mkfifo(special.c_str(), 0600), 0);
            else if (std::string(c.kind) == "zero")
                ASSERT_EQ(::symlink("/dev/zero", special.c_str()), 0);
            else
                ASSERT_EQ(::mkdir(special.c_str(), 0700), 0);
            derror();
            EXPECT_EQ(dopen(path.c_str(), mode), nullptr);
            EXPECT_EQ(dberr.code, kDbNoFile);
            EXPECT_EQ(dberr.value, c.value);
            derror();
            EXPECT_EQ(open_count(), 0);
            EXPECT_EQ(shared_count(), 0);
        }
    }
    // Cancels the timer, since the signal would otherwise end whichever test is running when the
    // 20 seconds are over.
    alarm(0);
}

// Two of a database's three names for one file (a link): every insert
// would write records into the index or the dictionary. Refused in every
// mode, whether the link is hard or symbolic, with nothing left open.
TEST(OpenSpecialFiles, TwoNamesOfOneFileAreRefused) {
    // The six cases are the three pairs of names, each linked in both directions.
    struct Case {
        const char* link;     // the name made a link
        const char* target;   // to this one
    } cases[] = {{".i", ""}, {"", ".i"}, {"", ".d"}, {".d", ""}, {".i", ".d"}, {".d", ".i"}};
    for (const Case& c : cases) {
        for (bool hard : {true, false}) {
            for (const char* mode : {"r", "u", "a", "w"}) {
                tt::TempDir dir;
                std::string path = fx::make(dir, "DB", kIdx);
                const std::string link = path + c.link, target = path + c.target;
                SCOPED_TRACE("DB" + std::string(c.link) + (hard ? " hard" : " symbolic") + " link to DB" + c.target +
                             ", mode " + mode);
                // The contents are compared afterwards because mode w empties files: the link has
                // to be noticed before anything is cut, or the refused open would already have
                // destroyed the data.
                const std::string before = tt::read_file(target);
                ASSERT_EQ(::unlink(link.c_str()), 0);
                ASSERT_EQ(hard ? ::link(target.c_str(), link.c_str()) : ::symlink(target.c_str(), link.c_str()), 0);
                derror();
                EXPECT_EQ(dopen(path.c_str(), mode), nullptr);
                EXPECT_EQ(dberr.code, kDbNoFile);
                derror();
                EXPECT_EQ(open_count(), 0);
                EXPECT_EQ(shared_count(), 0);
                EXPECT_EQ(tt::read_file(target), before);
            }
        }
    }
}

// With dataoff 0 the status byte is also the first byte of field A, so writing a status would
// change the caller's data. The three writing modes are therefore refused with 1006, and only
// reading is allowed.
TEST(OpenSpecialFiles, StatusByteOnTheCallersDataIsReadOnly) {
    tt::TempDir dir;
    std::string path = fx::make(dir, "DB", "reclen 10\ndataoff 0\nfield A type=text length=5\n");
    // The s suffix keeps the zero bytes, which makes one full record of 10 bytes.
    tt::write_file(path, "axyz\0\0\0\0\0\0"s);
    for (const char* mode : {"u", "a", "w"}) {
        derror();
        EXPECT_EQ(dopen(path.c_str(), mode), nullptr) << mode;
        EXPECT_EQ(fx::err(), "1006/15") << mode;
    }
    // The record is written again because mode w empties the data file before it gets as far as
    // the dictionary.
    tt::write_file(path, "axyz\0\0\0\0\0\0"s);
    DbFile* db = dopen(path.c_str(), "r");
    ASSERT_NE(db, nullptr) << fx::err();
    fx::Closer closer{db};
    char user[10] = {};
    EXPECT_EQ(dgetrec(user, 1, db), 1);
    // The leading a serves as the status of a live record and still reaches the caller as the
    // first character of the field.
    EXPECT_EQ(std::string(user, 4), "axyz");
}

}   // namespace
