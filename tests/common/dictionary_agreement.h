// The three readers of a dictionary held to one verdict: the engine's open
// (mode u), the verifier and the schema tool (toldb info). Used by the
// agreement test and its fuzz target.
#pragma once

#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>

#include "db/db.h"
#include "db/verify.h"
#include "tools/schema.h"

namespace agree {

// Whether schema::decode refused only the shape of the file, which a
// schema cannot write (block lengths other than the format's, bytes after
// the last key or after a field's name), not what the engine refuses.
inline bool shape_only(const std::string& err) {
    return err.find(" is stored in ") != std::string::npos || err.find(" follow the last key") != std::string::npos ||
           err.find("bytes after the end of its name") != std::string::npos;
}

// Writes `bytes` as the dictionary of database `name` (an empty data file,
// no index) and asks the three readers. Empty when they agree, else what
// each said.
inline std::string disagreement(const std::string& name, std::string_view bytes) {
    {
        std::ofstream d(name + ".d", std::ios::binary | std::ios::trunc);
        d.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::ofstream data(name, std::ios::binary | std::ios::trunc);
    }
    ::unlink((name + ".i").c_str());
    const DbVerifyReport rep = db_verify(name.c_str());
    const bool sound = rep.opened && !rep.dictionary_damage;
    DbFile* db = dopen(name.c_str(), "u");
    const bool opens = db != nullptr;
    const int err = derror();
    if (db != nullptr)
        dclose(db);
    schema::Dict sd;
    std::string why;
    const bool decoded = schema::decode(bytes, sd, why);
    const bool checked = decoded && schema::check(sd, why);

    const bool agree = sound == opens && (decoded ? checked == opens : !opens || shape_only(why));
    if (agree)
        return {};
    std::string said = "engine: " + (opens ? std::string("opens") : "refuses (" + std::to_string(err) + ")");
    said += "; check: ";
    said += sound ? "sound" : rep.findings.empty() ? "cannot open" : db_finding_text(rep.findings.front(), name);
    said += "; schema: " + std::string(!decoded  ? "cannot print (" + why + ")"
                                       : checked ? "prints it, sound"
                                                 : "prints it, refused (" + why + ")");
    return said;
}

}   // namespace agree
