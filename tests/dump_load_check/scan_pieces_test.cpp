// Scans of whole files (check, reindex, dump) read them in pieces of a MiB,
// not a record or a block a call: on a share every call is a round trip.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "db/reindex.h"
#include "db/scanread.h"
#include "db/verify.h"
#include "dos/dos.h"
#include "tests/common/testutil.h"

namespace {

// Database dir/T made by toldb create from a schema text and filled by
// toldb load from JSON lines.
std::string load_db(const tt::TempDir& dir, const std::string& schema_text, const std::string& lines) {
    const std::string schema = dir / "t.schema", name = dir / "T", input = dir / "in";
    tt::write_file(schema, schema_text);
    tt::write_file(input, lines);
    for (const auto& args :
         {std::vector<std::string>{"create", name, schema}, std::vector<std::string>{"load", name, input}}) {
        tt::RunOptions o;
        o.args = args;
        o.timeout_sec = 120;
        auto r = tt::run(tt::bin("toldb"), o);
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    return name;
}

// A database of n records of 40 bytes with two keys.
std::string make_db(const tt::TempDir& dir, int n) {
    std::string lines;
    for (int i = 0; i < n; ++i)
        lines += "{\"ID\":\"R" + std::to_string(1000000 + (i * 7919) % n) + "\",\"NAME\":\"n" +
                 std::to_string(i % 101) + "\"}\n";
    return load_db(dir,
                   "reclen 40\ndataoff 2\norg indexed\nflags 1\n"
                   "field ID type=text length=10\nfield NAME type=text length=20\nkey 0 ID\nkey 1 NAME\n",
                   lines);
}

std::int64_t pieces_of(const std::string& path) {
    std::int64_t size = static_cast<std::int64_t>(tt::read_file(path).size());
    return (size + static_cast<std::int64_t>(DbScanReader::kPiece) - 1) /
           static_cast<std::int64_t>(DbScanReader::kPiece);
}

TEST(ScanPieces, CheckAndReindexReadAPieceACall) {
    tt::TempDir dir;
    const std::string name = make_db(dir, 30000);
    // 1.2 MB of records and some hundreds of index blocks: a block a call
    // would be hundreds of reads.
    const std::int64_t pieces = pieces_of(name) + pieces_of(name + ".i");
    ASSERT_GE(pieces, 3);

    dos_io_reset_counts();
    DbVerifyReport v = db_verify(name.c_str());
    EXPECT_TRUE(v.opened && v.findings.empty());
    EXPECT_LE(dos_io_counts().reads, static_cast<std::uint64_t>(pieces + 2)) << "check";

    dos_io_reset_counts();
    DbReindexResult r = db_reindex(name.c_str());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.records, 30000);
    // The data file's pieces. The new index is built by the engine's
    // inserts, which read its blocks through a mapping, or by call in the
    // modes that read by call: only the scan is counted then.
    if (!tt::pread_mode()) {
        EXPECT_LE(dos_io_counts().reads, static_cast<std::uint64_t>(pieces_of(name) + 4)) << "reindex";
    }
    EXPECT_TRUE(db_verify(name.c_str()).findings.empty());
}

// A check of files larger than a cache of a few MiB: the index pass meets
// the records in the order of a key, all over the data file, and its blocks
// all over the index file. It reads each file once, and with no memory to
// keep them in, each block once and each record once for each key.
TEST(ScanPieces, CheckReadsEachFileOnceWhateverTheOrderOfItsKeys) {
    tt::TempDir dir;
    // 1 KiB records, 20 MiB of them; the long NAME key makes two entries a
    // block and its order is not the records'.
    constexpr int kRecords = 20480;
    std::string lines;
    for (int i = 0; i < kRecords; ++i)
        lines += "{\"ID\":\"R" + std::to_string(1000000 + i) + "\",\"NAME\":\"n" +
                 std::to_string(1000000 + (i * 7919) % kRecords) + "\",\"REST\":\"r\"}\n";
    const std::string name = load_db(dir,
                                     "reclen 1024\ndataoff 2\norg indexed\nflags 1\n"
                                     "field ID type=text length=10\nfield NAME type=text length=120\n"
                                     "field REST type=text length=800\nkey 0 ID\nkey 1 NAME\n",
                                     lines);
    const auto size = [](const std::string& path) { return static_cast<std::uint64_t>(tt::read_file(path).size()); };
    const std::uint64_t data = size(name), files = data + size(name + ".i") + size(name + ".d");
    ASSERT_GT(data, std::uint64_t{16} << 20);   // more than the records a cache of 16 MiB held

    db_scan_reset_bytes_read();
    dos_io_reset_counts();
    DbVerifyReport v = db_verify(name.c_str());
    EXPECT_TRUE(v.opened && v.findings.empty());
    // Each file once, and the anchor record again.
    EXPECT_LE(db_scan_bytes_read(), files + 1024);
    EXPECT_LE(dos_io_counts().reads, static_cast<std::uint64_t>(pieces_of(name) + pieces_of(name + ".i") + 3));

    db_verify_bound_memory(1);
    db_scan_reset_bytes_read();
    DbVerifyReport bounded = db_verify(name.c_str());
    db_verify_bound_memory(0);
    EXPECT_EQ(bounded.findings, v.findings);
    EXPECT_EQ(bounded.notes, v.notes);
    EXPECT_LE(db_scan_bytes_read(), files + 2 * data + 1024);
}

// Pieces at the end of a file and across a piece boundary.
TEST(ScanPieces, ReadsAcrossPiecesAndStopsAtTheEnd) {
    tt::TempDir dir;
    std::string bytes(DbScanReader::kPiece + 100, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 31 % 251);
    tt::write_file(dir / "f", bytes);
    int fd = dos_open(dir / "f", O_RDONLY);
    ASSERT_GE(fd, 0);
    DbScanReader r(fd, 1);
    struct Case {
        std::int64_t off;
        std::size_t n;
        ssize_t got;
    };
    const std::int64_t edge = static_cast<std::int64_t>(DbScanReader::kPiece);
    for (const Case c : {Case{0, 10, 10}, Case{edge - 5, 10, 10}, Case{edge + 90, 20, 10}, Case{edge + 100, 4, 0},
                         Case{edge * 3, 4, 0}, Case{3, 10, 10}}) {
        unsigned char buf[32] = {};
        ASSERT_EQ(r.read(c.off, buf, c.n), c.got) << c.off;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(c.got)),
                  bytes.substr(static_cast<std::size_t>(c.off) < bytes.size() ? static_cast<std::size_t>(c.off)
                                                                              : bytes.size(),
                               static_cast<std::size_t>(c.got)))
            << c.off;
    }
    dos_close(fd);
}

}   // namespace
