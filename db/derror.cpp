// The last-error record.
#include <cstring>

#include "db/db.h"

DB_IDENT("derror", "1.1");

DbError dberr;

void dseterr(int opno, int code, const char* object, std::int32_t value) {
    dberr.code = static_cast<std::int16_t>(code);
    dberr.opno = static_cast<std::int16_t>(opno);
    std::memset(dberr.object, 0, sizeof dberr.object);
    if (object != nullptr) {
        // 40 characters or more fill the field without a terminator.
        std::size_t n = strnlen(object, sizeof dberr.object);
        std::memcpy(dberr.object, object, n);
    }
    dberr.value = value;
    dberr.pending = 1;
}

int derror() {
    if (dberr.pending == 0)
        return 0;
    dberr.pending = 0;
    return dberr.code;
}
