#include "setup/newusers.h"

#include <array>

namespace {

constexpr std::string_view kRefusedChars = " ^.\"/\\[]:|<>+=;,*?%";
constexpr std::array<std::string_view, 11> kDeviceNames = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2",
                                                           "COM3", "COM4", "LPT1", "LPT2", "LPT3"};

}   // namespace

bool id_refused(std::string_view id) {
    for (char ch : id) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || kRefusedChars.find(ch) != std::string_view::npos)
            return true;
    }
    for (std::string_view dev : kDeviceNames)
        if (id == dev)
            return true;
    return false;
}
