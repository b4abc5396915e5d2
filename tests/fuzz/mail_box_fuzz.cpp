// Fuzz target: tolstart's MAIL.BOX reader on a file of arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "setup/mailbox.h"
#include "tests/fuzz/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fz::put(fz::path("MAIL.BOX"), data, size);
    std::string mail, alt;
    DomainNames names;
    read_mail_box(fz::scratch() + "/", mail, alt, names);
    // The fields of the same bytes taken as the line itself.
    std::string_view line = mail_box_line(std::string_view(reinterpret_cast<const char*>(data), size));
    char field[kMailPathWidth + 1];
    std::size_t pos = 0;
    for (int i = 0; i < 8 && pos != std::string_view::npos; ++i)
        pos = next_field(line, pos, field, i % 2 == 0 ? kMailPathWidth : kNameWidth);
    return 0;
}
