// A scratch directory of the fuzz targets: one per process, removed at exit.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fz {

inline const std::string& scratch() {
    static const std::string dir = [] {
        // In memory where there is a tmpfs: the targets write files on
        // every run, and the index rebuild commits its file.
        std::error_code ec;
        std::string tmpl =
            std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm/tolfuzzXXXXXX" : "/tmp/tolfuzzXXXXXX";
        const char* d = ::mkdtemp(tmpl.data());
        if (d == nullptr)
            std::abort();
        std::string s = d;
        static std::string keep = s;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(keep, ec);
        });
        return s;
    }();
    return dir;
}

inline std::string path(const std::string& name) { return scratch() + "/" + name; }

inline void put(const std::string& file, const unsigned char* data, std::size_t size) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}   // namespace fz
