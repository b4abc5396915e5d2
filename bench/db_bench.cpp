// Engine benchmarks: an indexed file of 100 data bytes a record with three
// keys (an 8-byte ID, a 31-byte name, domain + workgroup + ID), filled
// with N records one insert at a time; random finds by each key; a walk in
// key order; deleting half the records. Each reports microseconds and the
// platform layer's host calls per operation: all of them (host), and by
// kind (reads, writes, seeks, size queries, locks, maps and unmaps, times
// set), with the reads served from and the writes stored through a mapping
// (mapped, stored: no host call).
//
//   build/bin/db_bench [--benchmark_filter=...]
//   TOLVANE_IO=pread build/bin/db_bench     (reads by pread)
//   TOLVANE_IO=coherent build/bin/db_bench  (reads and writes by call, sizes from the
//                                            server, as on a network mount)
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "access/dbcall.h"
#include "access/lock.h"
#include "bench/workload.h"
#include "db/db.h"
#include "dos/dos.h"

namespace {

constexpr int kFinds = 10000;

namespace fs = std::filesystem;
using workload::record;

// The scratch directory of the whole run, removed at exit.
const std::string& scratch() {
    static workload::Scratch s("", "db_bench");
    return s.dir;
}

std::string fresh(const std::string& name) {
    std::string path = scratch() + "/" + name;
    std::string err;
    if (!workload::engine_create(path, err)) {
        std::fprintf(stderr, "db_bench: %s\n", err.c_str());
        std::abort();
    }
    return path;
}

DbFile* open_or_die(const std::string& path, const char* mode) {
    DbFile* db = dopen(path.c_str(), mode);
    if (db == nullptr) {
        std::fprintf(stderr, "db_bench: cannot open %s (error %d)\n", path.c_str(), dberr.code);
        std::abort();
    }
    return db;
}

void insert_all(DbFile* db, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
        workload::Record r = record(i);
        if (dinsert(r.data(), db) < 0)
            std::abort();
    }
}

// A database of n records, built once and copied for benchmarks that change it.
const std::string& filled(std::uint32_t n) {
    static std::map<std::uint32_t, std::string> built;
    auto it = built.find(n);
    if (it != built.end())
        return it->second;
    std::string path = fresh("filled" + std::to_string(n));
    DbFile* db = open_or_die(path, "u");
    insert_all(db, n);
    dclose(db);
    return built[n] = path;
}

std::string copy_of(const std::string& from, const std::string& name) {
    std::string to = scratch() + "/" + name;
    for (const char* ext : {"", ".d", ".i"})
        fs::copy_file(from + ext, to + ext, fs::copy_options::overwrite_existing);
    return to;
}

// Runs ops() (which performs `count` operations) once under the timer and
// reports per-operation figures.
template <class F>
void measure(benchmark::State& state, long count, F ops) {
    for (auto _ : state) {
        dos_io_reset_counts();
        auto t0 = std::chrono::steady_clock::now();
        ops();
        auto t1 = std::chrono::steady_clock::now();
        DosIoCounts io = dos_io_counts();
        double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
        auto per = [&](std::uint64_t v) { return static_cast<double>(v) / static_cast<double>(count); };
        state.counters["us/op"] = us / static_cast<double>(count);
        state.counters["host/op"] = per(io.host());
        state.counters["reads/op"] = per(io.reads);
        state.counters["writes/op"] = per(io.writes);
        state.counters["seeks/op"] = per(io.seeks);
        state.counters["sizes/op"] = per(io.sizes);
        state.counters["locks/op"] = per(io.locks);
        state.counters["maps/op"] = per(io.maps + io.unmaps);
        state.counters["times/op"] = per(io.times);
        state.counters["mapped/op"] = per(io.mapped);
        state.counters["stored/op"] = per(io.stored);
        state.counters["ops"] = static_cast<double>(count);
    }
}

void BM_Insert(benchmark::State& state) {
    const auto n = static_cast<std::uint32_t>(state.range(0));
    std::string path = fresh("insert" + std::to_string(n));
    DbFile* db = open_or_die(path, "u");
    measure(state, n, [&] { insert_all(db, n); });
    dclose(db);
}

// Random finds by key k (0, 1 or 2) of records that exist.
void BM_Find(benchmark::State& state) {
    const auto n = static_cast<std::uint32_t>(state.range(0));
    const int k = static_cast<int>(state.range(1));
    DbFile* db = open_or_die(filled(n), "r");
    std::mt19937 rng(7);
    std::vector<workload::Record> keys;
    for (int i = 0; i < kFinds; ++i)
        keys.push_back(record(rng() % n));
    if (dseti(k, db) < 0)
        std::abort();
    measure(state, kFinds, [&] {
        for (auto& r : keys)
            if (dfindi(r.data(), db) < 0)
                std::abort();
    });
    // A find reads the root slot, one block per level and the record.
    state.counters["depth"] = workload::engine_depth(filled(n), k);
    dclose(db);
}

// Every record in key k's order, from the first: the keys' values all
// order after a record of zeros.
void BM_Walk(benchmark::State& state) {
    const auto n = static_cast<std::uint32_t>(state.range(0));
    const int k = static_cast<int>(state.range(1));
    DbFile* db = open_or_die(filled(n), "r");
    workload::Record user{};
    if (dseti(k, db) < 0)
        std::abort();
    long steps = 0;
    measure(state, n, [&] {
        steps = 0;
        workload::Record zeros{};
        for (std::int32_t r = dfindi(zeros.data(), db); r > 0; r = dfindni(user.data(), db))
            ++steps;
    });
    if (steps != static_cast<long>(n))
        std::abort();
    dclose(db);
}

// Deletes every second record, each found by its key 0 first.
void BM_DeleteHalf(benchmark::State& state) {
    const auto n = static_cast<std::uint32_t>(state.range(0));
    DbFile* db = open_or_die(copy_of(filled(n), "delete" + std::to_string(n)), "u");
    std::vector<workload::Record> victims;
    for (std::uint32_t i = 0; i < n; i += 2)
        victims.push_back(record(i));
    measure(state, static_cast<long>(victims.size()), [&] {
        for (auto& r : victims)
            if (dfindk(r.data(), db) < 0 || ddelete(db) < 0)
                std::abort();
    });
    dclose(db);
}

}   // namespace

BENCHMARK(BM_Insert)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Find)->ArgsProduct({{10000, 100000}, {0, 1, 2}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Walk)->ArgsProduct({{10000, 100000}, {0, 1, 2}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteHalf)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Inserts through the access layer: dbcall 'w', which takes the database's
// write byte in the directory's lock file around the engine's insert (two
// lock calls), against the same without a lock file; and 4 processes
// inserting into one database at once, each through its own dbcall.
namespace access_bench {

constexpr int kProcs = 4;

// A fresh database in a directory of its own, with or without a lock file
// listing it.
std::string fresh_dir(const std::string& tag, bool lock_file) {
    fs::path dir = fs::path(scratch()) / tag;
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string path = (dir / "DB").string();
    std::string err;
    if (!workload::engine_create(path, err))
        std::abort();
    if (lock_file) {
        std::string bytes;
        if (!lock_file_image({"DB"}, bytes, err))
            std::abort();
        FILE* f = std::fopen((dir / kLockFileName).c_str(), "wb");
        if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
            std::abort();
    }
    return dir.string() + "/";
}

// Inserts records from..from+n-1 through dbcall; false on a failed insert.
bool insert_through_dbcall(const std::string& dir, std::uint32_t from, std::uint32_t n) {
    auto f = item_file_new("DB", dir);
    workload::Record r{};
    f->record = r;
    if (dbcall_open(*f, kOpenShared) != 0)
        return false;
    bool ok = true;
    for (std::uint32_t i = from; i < from + n && ok; ++i) {
        r = record(i);
        f->record = r;
        ok = dbcall_insert(*f) == 0;
    }
    return dbcall_close(*f) == 0 && ok;
}

// One process; range(1): 1 with a lock file, 0 without.
void BM_DbcallInsert(benchmark::State& state) {
    const auto n = static_cast<std::uint32_t>(state.range(0));
    const bool locked = state.range(1) != 0;
    std::string dir = fresh_dir("dbcall" + std::to_string(n) + (locked ? "L" : "U"), locked);
    measure(state, n, [&] {
        if (!insert_through_dbcall(dir, 0, n))
            std::abort();
    });
}

// kProcs processes insert n records each into one database with a lock
// file, all at once; us/op is the wall time per insert of all of them (the
// read and write counts are this process's: none).
void BM_DbcallInsertProcesses(benchmark::State& state) {
    const auto n = static_cast<std::uint32_t>(state.range(0));
    std::string dir = fresh_dir("procs" + std::to_string(n), true);
    std::fflush(nullptr);
    measure(state, static_cast<long>(n) * kProcs, [&] {
        std::vector<pid_t> kids;
        for (int p = 0; p < kProcs; ++p) {
            pid_t pid = ::fork();
            if (pid == 0)
                ::_exit(insert_through_dbcall(dir, static_cast<std::uint32_t>(p) * n, n) ? 0 : 1);
            if (pid < 0)
                std::abort();
            kids.push_back(pid);
        }
        for (pid_t pid : kids) {
            int st = 0;
            if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
                std::abort();
        }
    });
}

}   // namespace access_bench

BENCHMARK(access_bench::BM_DbcallInsert)->ArgsProduct({{10000}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(access_bench::BM_DbcallInsertProcesses)->Arg(2500)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
