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
#include "params/console.h"
#include "params/params.h"
#include "params/paths.h"

const param_ident program_ident = {1, 0, "1/1/1988", ""};

namespace {

constexpr const char* kDiskLabel = "TOLVANE Installation Disk A";

ParamText src_disk;
ParamText dst_disk;
ParamText exe_name = "dkrun.exe";
ParamText ovl_name = "dkpack.ovl";
ParamText prog_name = "TOLVANE";
ParamText vers = "2.3";

constexpr const char* kDescription[] = {
    "Tolvane installation helper program\n"
    "\n"
    "It checks the destination, asks for diskette A and writes TOLPATH.SYS.",
    nullptr,
};

const param_entry kTable[] = {
    {.ptype = kParamProgram, .keyword = "tolutl07", .descr = kDescription},
    {.ptype = kParamFileSpec | kParamRequired, .keyword = "src_disk", .text = &src_disk,
     .validator = check_file_spec},
    {.ptype = kParamFileSpec | kParamRequired, .keyword = "dst_disk", .text = &dst_disk,
     .validator = check_file_spec},
    {.ptype = kParamFileName, .keyword = "exe_name", .text = &exe_name,
     .validator = check_file_name},
    {.ptype = kParamFileName, .keyword = "ovl_name", .text = &ovl_name,
     .validator = check_file_name},
    {.ptype = kParamString, .keyword = "prog_name", .text = &prog_name,
     .validator = unquote_value},
    {.ptype = kParamString, .keyword = "vers=", .text = &vers, .validator = unquote_value},
    {},
};

}  // namespace

int main(int argc, char** argv) {
    dos_startup();
    if (parse_args(argc, argv, kTable) < 0) return 9;

    std::string dst = *dst_disk;
    dir_with_slash(dst);
    std::string src = *src_disk;
    dir_with_slash(src);
    src += "office\\";

    if (file_exists(dst + *exe_name)) abandon(Abandon::installation, "Program already installed.");
    put_msg("First time %s program installation.\n", prog_name->c_str());
    std::string mail_dir = dst + "TOLDATA\\TOLMAIL\\";
    end_line();

    insert_disk("A", src, kDiskLabel);

    status_box("Loading %s diskette A ...", prog_name->c_str());
    status_box(nullptr);

    write_path_file(dst, mail_dir, false);
    return 0;
}
