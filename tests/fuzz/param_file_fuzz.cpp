// Fuzz target: a tolutl07 parameter file read against tolutl07's own
// parameter table.
#include <cstddef>
#include <cstdint>
#include <string>

#include "params/params.h"
#include "params/paths.h"
#include "tests/fuzz/scratch.h"

const param_ident program_ident = {1, 0, "1/1/1988", ""};

namespace {

ParamText src_disk, dst_disk, exe_name, ovl_name, prog_name, vers;

constexpr const char* kDescription[] = {"fuzz", nullptr};

const param_entry kTable[] = {
    {.ptype = kParamProgram, .keyword = "tolutl07", .descr = kDescription},
    {.ptype = kParamFileSpec | kParamRequired, .keyword = "src_disk", .text = &src_disk,
     .validator = check_file_spec},
    {.ptype = kParamFileSpec | kParamRequired, .keyword = "dst_disk", .text = &dst_disk,
     .validator = check_file_spec},
    {.ptype = kParamFileName, .keyword = "exe_name", .text = &exe_name, .validator = check_file_name},
    {.ptype = kParamFileName, .keyword = "ovl_name", .text = &ovl_name, .validator = check_file_name},
    {.ptype = kParamString, .keyword = "prog_name", .text = &prog_name, .validator = unquote_value},
    {.ptype = kParamString, .keyword = "vers=", .text = &vers, .validator = unquote_value},
    {},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A nested "@file" line names a file of the scratch directory, or none.
    const std::string file = fz::path("PARAMS.TXT");
    fz::put(file, data, size);
    for (ParamText* t : {&src_disk, &dst_disk, &exe_name, &ovl_name, &prog_name, &vers})
        t->reset();
    read_param_file(file, ParamTable(kTable).subspan(1));
    return 0;
}
