// "@" parameter files: one parameter a line, from a text file or, for an
// empty name, from standard input up to a line "end".
#include <string>

#include "dos/dos.h"
#include "params/params.h"
#include "params/paths.h"
#include "params/text.h"

namespace {

// Lines are read with a 255-byte limit (terminator included), so a longer
// line arrives as pieces of at most 254 characters, each a line of its own.
constexpr std::size_t kLineRead = 255;

// A file that never ends (a device, say) must still end the reading: past
// this many lines for each entry the file's view of the table holds, the
// file is refused.
constexpr std::size_t kLinesPerEntry = 256;

}   // namespace

int read_param_file(std::string_view name, ParamTable base) {
    DosTextPtr file;
    DosText* in = &dos_tstdin();
    if (!name.empty()) {
        file = dos_topen(name, "r");
        if (!file) {
            dos_printf("\nParamenter file \"%.*s\" not found", static_cast<int>(name.size()), name.data());
            return 0;
        }
        in = file.get();
    }
    int result = 1;
    std::size_t pos = 0;
    std::string line;
    const std::size_t max_lines = kLinesPerEntry * (param_count(base) + 1);
    std::size_t lines = 0;
    while (dos_tgets(*in, line, kLineRead)) {
        if (++lines > max_lines) {
            result = 0;
            break;
        }
        // A line is a zero-ended text: a NUL byte ends it.
        if (std::size_t nul = line.find('\0'); nul != std::string::npos)
            line.resize(nul);
        trim_right(line);
        if (line.empty() || line.front() == ';')
            continue;
        if (equal_nocase(line, "end"))
            break;
        // Keywords and switches are found anywhere from the file's base on.
        if (!take_arg(line, base, pos, 0, 9999))
            result = 0;
    }
    if (file)
        dos_tclose(file);
    if (result == 1)
        result = check_required(base);
    return result;
}
