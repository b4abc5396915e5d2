// tolutl07's parameter table and the variables its entries fill.
#pragma once

#include "params/params.h"

namespace tolutl07 {

extern ParamText src_disk;
extern ParamText dst_disk;
extern ParamText exe_name;
extern ParamText ovl_name;
extern ParamText prog_name;
extern ParamText vers;

// The table, header entry first.
ParamTable table();

}   // namespace tolutl07
