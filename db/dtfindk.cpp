// The field numbers of a key.
#include <cstring>

#include "db/db.h"

DB_IDENT("dtfindk", "1.1");

const std::int16_t* dtfindk(DbDict* dict, int k) {
    static std::int16_t parts[kDbKeyParts];   // the lookups' convention: the next dtfindk overwrites it
    if (dict == nullptr || k < 0 || k > dict->nkeys)
        return nullptr;
    std::memcpy(parts, &dict->keys[k * kDbKeyParts], sizeof parts);
    return parts;
}
