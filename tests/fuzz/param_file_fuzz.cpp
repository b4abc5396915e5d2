// Fuzz target: a tolutl07 parameter file read against tolutl07's own
// parameter table.
#include <cstddef>
#include <cstdint>
#include <string>

#include "install/table.h"
#include "tests/fuzz/scratch.h"

const param_ident program_ident = {1, 0, "1/1/1988", ""};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A nested "@file" line names a file of the scratch directory, or none.
    const std::string file = fz::path("PARAMS.TXT");
    fz::put(file, data, size);
    using namespace tolutl07;
    for (ParamText* t : {&src_disk, &dst_disk, &exe_name, &ovl_name, &prog_name, &vers})
        t->reset();
    read_param_file(file, table().subspan(1));
    return 0;
}
