// tolutl07, the installation helper: one step of an installation batch
// procedure. Refuses a destination where the product is already installed,
// has the operator insert the first distribution diskette, shows the loading
// notice and writes TOLPATH.SYS into the destination's mail directory.
//
// Exit codes: 0 the flow ran to its end (written path file or not);
// 1 "/help" or "/ident" shown; 9 parameter error, already installed, or
// diskette not found.
#include <cstdlib>
#include <string>

#include "dos/dos.h"
#include "install/pathfile.h"
#include "install/screens.h"
#include "install/table.h"
#include "params/console.h"
#include "params/params.h"
#include "params/paths.h"

const param_ident program_ident = {1, 0, "1/1/1988", ""};

namespace {

constexpr const char* kDiskLabel = "TOLVANE Installation Disk A";

}   // namespace

using namespace tolutl07;

int main(int argc, char** argv) {
    dos_startup();
    if (parse_args(argc, argv, tolutl07::table()) < 0)
        return 9;

    std::string dst = *dst_disk;
    dir_with_slash(dst);
    std::string src = *src_disk;
    dir_with_slash(src);
    src += "office\\";

    if (file_exists(dst + *exe_name))
        abandon(Abandon::installation, "Program already installed.");
    put_msg("First time %s program installation.\n", prog_name->c_str());
    std::string mail_dir = dst + "TOLDATA\\TOLMAIL\\";
    end_line();

    insert_disk("A", src, kDiskLabel);

    status_box("Loading %s diskette A ...", prog_name->c_str());
    status_box(nullptr);

    write_path_file(dst, mail_dir, false);
    return 0;
}
