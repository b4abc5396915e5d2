// Fuzz target: a dictionary file of arbitrary bytes judged by the engine's
// open, the verifier and the schema tool; they must give one verdict.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/common/dictionary_agreement.h"
#include "tests/fuzz/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string said =
        agree::disagreement(fz::path("agree"), std::string_view(reinterpret_cast<const char*>(data), size));
    if (!said.empty()) {
        std::fprintf(stderr, "the readers of a dictionary disagree: %s\n", said.c_str());
        std::abort();
    }
    return 0;
}
