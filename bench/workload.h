// The benchmark workload shared by db_bench and db_compare: records of 100
// data bytes with three keys, as a domain's user file has them.
//
// Record layout (texts zero-padded; every character is printable ASCII and
// none is a blank, so the engine's text order, memcmp and SQLite's BINARY
// order of the zero-padded bytes all agree):
//
//   offset  size  content
//   0       10    domain, up to 9 characters           \  key 2: domain,
//   10      10    workgroup, up to 9 characters         > workgroup and ID,
//   20      8     ID: 8 hexadecimal digits, unique     /  28 bytes in a row
//   28      31    name, up to 30 characters, repeats      key 1
//   59      41    rest of the record
//
// Key 0 is the ID. Record i (from 0) of a run has an ID drawn from a fixed
// permutation of the 32-bit numbers, so the IDs arrive in random order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace workload {

constexpr std::size_t kDomain = 0;
constexpr std::size_t kDomainSize = 10;
constexpr std::size_t kGroup = kDomain + kDomainSize;
constexpr std::size_t kGroupSize = 10;
constexpr std::size_t kId = kGroup + kGroupSize;
constexpr std::size_t kIdSize = 8;
constexpr std::size_t kName = kId + kIdSize;
constexpr std::size_t kNameSize = 31;
constexpr std::size_t kRest = kName + kNameSize;
constexpr std::size_t kRestSize = 41;
constexpr std::size_t kData = kRest + kRestSize;
static_assert(kData == 100);
// Key 2 (domain, workgroup, ID) is the first bytes of the record.
constexpr std::size_t kWalkKeySize = kId + kIdSize;

using Record = std::array<unsigned char, kData>;

// Record i of every run.
Record record(std::uint32_t i);

// The engine's dictionary for these records, in the schema text of toldb.
extern const char kEngineSchema[];

// Creates the engine database at path (data file, dictionary, index file).
// False with a message in err.
bool engine_create(const std::string& path, std::string& err);

// Key k's tree depth in the engine database at path, from the verifier's
// notes; -1 when it has none.
int engine_depth(const std::string& path, int k);

// A fresh directory under base (or under $TMPDIR, else /tmp, when base is
// empty), removed with everything in it when the Scratch goes.
struct Scratch {
    std::string dir;
    explicit Scratch(const std::string& base = "", const char* prefix = "bench");
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

}   // namespace workload
