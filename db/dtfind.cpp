// A field by name, with an optional subscript for one array element.
#include <cstdlib>
#include <cstring>
#include <string>

#include "db/db.h"

DB_IDENT("dtfind", "1.2");

const DbField* dtfind(DbDict* dict, const char* name) {
    static DbField copy;   // the lookups' convention: the next dtfind overwrites it
    if (dict == nullptr || name == nullptr)
        return nullptr;
    // The name is held in a string, so any length is taken; a name longer
    // than a field name simply matches nothing.
    std::string work = name;
    std::string subscript;
    bool has_subscript = false;
    if (std::size_t at = work.find('['); at != std::string::npos) {
        subscript = work.substr(at + 1);
        work.resize(at);
        has_subscript = true;
    }
    for (int n = 0; n < dict->nfields; ++n) {
        const DbField& f = dict->fields[n];
        if (std::strcmp(f.name, work.c_str()) != 0)
            continue;
        copy = f;
        if (!has_subscript)
            return &copy;
        long i = std::strtol(subscript.c_str(), nullptr, 10);
        if (i < 1 || i > f.count || subscript.find(']') == std::string::npos)
            return nullptr;
        copy.length = f.elemsize;
        copy.offset = static_cast<std::int16_t>(f.offset + (i - 1) * f.elemsize);
        copy.count = 1;
        return &copy;
    }
    return nullptr;
}
