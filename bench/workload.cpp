/*
 * Makes what a benchmark run needs: records, an empty engine database and a scratch directory. A
 * record is computed from its number alone, so every back end can be given the same bytes with no
 * shared state. The schema text is parsed into a dictionary, from which the database files are
 * created; its field lengths must match the constants by which the records are laid out.
 */
#include "bench/workload.h"

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "db/verify.h"
#include "tools/schema.h"

namespace workload {

namespace {

// A bijection of the 32-bit numbers (each step is invertible): unique IDs
// in an order that looks random.
std::uint32_t scramble(std::uint32_t x) {
    // Odd multipliers can be undone modulo 2^32; an even one would give two numbers the same ID.
    x *= 0x9E3779B1u;
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    return x;
}

constexpr const char* kSurnames[] = {
    "Andersson", "Berg",    "Carlsson", "Dahl",      "Eriksson",  "Falk",    "Gustafsson", "Holm",
    "Isaksson",  "Jansson", "Karlsson", "Lind",      "Magnusson", "Nilsson", "Olsson",     "Persson",
    "Qvist",     "Roos",    "Svensson", "Tornqvist", "Ulander",   "Vik",     "Wallin",     "Ek",
    "Adams",     "Baker",   "Clark",    "Davis",     "Evans",     "Fisher",  "Green",      "Harris",
    "Irving",    "Jones",   "King",     "Lewis",     "Miller",    "Nelson",  "Owens",      "Parker",
    "Quinn",     "Roberts", "Smith",    "Taylor",    "Turner",    "Vance",   "Walker",     "Young",
};
constexpr const char* kGiven[] = {
    "Anna", "Bo",    "Carl", "Dora", "Erik", "Frida", "Gun",  "Hans", "Ida",  "Johan", "Karin",
    "Lars", "Maja",  "Nils", "Olle", "Pia",  "Rut",   "Sven", "Tove", "Ulf",  "Vera",  "Ann",
    "Ben",  "Chris", "Dana", "Ed",   "Fay",  "Gil",   "Hope", "Ian",  "Jane", "Kim",
};

template <class T, std::size_t N>
constexpr std::size_t count_of(T (&)[N]) {
    return N;
}

}   // namespace

Record record(std::uint32_t i) {
    Record r{};
    char* p = reinterpret_cast<char*>(r.data());
    // A second scrambled number, so that the other fields do not simply follow the ID.
    const std::uint32_t h = scramble(i ^ 0x5bd1e995u);
    std::snprintf(p + kDomain, kDomainSize, "DOMAIN%u", h % 3);
    std::snprintf(p + kGroup, kGroupSize, "GROUP%02u", (h >> 4) % 16);
    // The eight digits fill the field, so snprintf's terminating NUL needs a ninth byte outside
    // the record.
    char id[kIdSize + 1];
    std::snprintf(id, sizeof id, "%08X", scramble(i));
    std::memcpy(p + kId, id, kIdSize);
    // About 50,000 different names: a name comes back every 50,000 records
    // on average.
    const std::uint32_t nm = (h >> 8) % 49152;
    // For nm 5000: surname 5000 % 48 = 8, given name 104 % 32 = 8 and number 5000 / 1536 = 3 make
    // "Isaksson Ida 3".
    std::snprintf(p + kName, kNameSize, "%s %s %u", kSurnames[nm % count_of(kSurnames)],
                  kGiven[(nm / count_of(kSurnames)) % count_of(kGiven)],
                  static_cast<unsigned>(nm / (count_of(kSurnames) * count_of(kGiven))));
    std::snprintf(p + kRest, kRestSize, "%010u:", i);
    // Starts on the NUL after the 11 characters just printed; record 0 gets "0000000000:stu" and
    // so on.
    for (std::size_t k = kRest + 11; k < kData; ++k)
        r[k] = static_cast<unsigned char>('a' + (i + k) % 26);
    return r;
}

// Record 0 reserved and a one-byte prefix (the status byte) before the data,
// as the product's files have them.
const char kEngineSchema[] =
    "reclen 101\ndataoff 1\norg indexed\nflags 1\n"
    "field DOMAIN type=text length=10\n"
    "field WORKGROUP type=text length=10\n"
    "field ID type=text length=8\n"
    "field NAME type=text length=31\n"
    "field REST type=text length=41\n"
    "key 0 ID\nkey 1 NAME\nkey 2 DOMAIN WORKGROUP ID\n";

bool engine_create(const std::string& path, std::string& err) {
    schema::Dict d;
    return schema::parse(kEngineSchema, d, err) && schema::create_files(path, d, err);
}

int engine_depth(const std::string& path, int k) {
    // The colon keeps key 1 from matching the note of key 12.
    const std::string head = "key " + std::to_string(k) + ": ";
    for (const std::string& note : db_verify(path.c_str()).notes) {
        std::size_t at = note.rfind("depth ");
        if (note.starts_with(head) && at != std::string::npos)
            return std::stoi(note.substr(at + 6));
    }
    return -1;
}

Scratch::Scratch(const std::string& base, const char* prefix) {
    std::string root = base;
    if (root.empty()) {
        const char* t = std::getenv("TMPDIR");
        root = t != nullptr && *t != '\0' ? t : "/tmp";
    }
    std::string tmpl = root + "/" + prefix + ".XXXXXX";
    // mkdtemp replaces the X's in tmpl itself, which then holds the directory's real name.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a scratch directory under %s\n", root.c_str());
        std::exit(3);
    }
    dir = tmpl;
}

Scratch::~Scratch() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}   // namespace workload
