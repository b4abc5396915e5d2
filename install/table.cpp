// tolutl07's parameter table (see install/table.h).
#include "install/table.h"

#include "params/paths.h"

namespace tolutl07 {

// Holds the helper's text parameters and the table that ties each to its keyword and check. main
// hands the table to parse_args first and reads the variables afterwards. src_disk and dst_disk
// start without a value and are marked required, since main dereferences both right after parsing;
// the others start with a default.
ParamText src_disk;
ParamText dst_disk;
ParamText exe_name = "dkrun.exe";
ParamText ovl_name = "dkpack.ovl";
ParamText prog_name = "TOLVANE";
ParamText vers = "2.3";

namespace {

// The adjacent literals join into one string, so the array has two elements, the second null.
constexpr const char* kDescription[] = {
    "Tolvane installation helper program\n"
    "\n"
    "It checks the destination, asks for diskette A and writes TOLPATH.SYS.",
    nullptr,
};

const param_entry kTable[] = {
    {.ptype = kParamProgram, .keyword = "tolutl07", .descr = kDescription},
    {.ptype = kParamFileSpec | kParamRequired, .keyword = "src_disk", .text = &src_disk, .validator = check_file_spec},
    {.ptype = kParamFileSpec | kParamRequired, .keyword = "dst_disk", .text = &dst_disk, .validator = check_file_spec},
    {.ptype = kParamFileName, .keyword = "exe_name", .text = &exe_name, .validator = check_file_name},
    {.ptype = kParamFileName, .keyword = "ovl_name", .text = &ovl_name, .validator = check_file_name},
    {.ptype = kParamString, .keyword = "prog_name", .text = &prog_name, .validator = unquote_value},
    {.ptype = kParamString, .keyword = "vers=", .text = &vers, .validator = unquote_value},
    {},
};

}   // namespace

ParamTable table() { return kTable; }

}   // namespace tolutl07
