// Drive letters, current directories and the resolution of DOS names to
// host paths. Two stages: the DOS name is taken apart into a drive and its
// components (with "." and ".." settled inside the drive), then each
// component is matched against the host directory without regard to case.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dos/dos.h"
#include "dos/internal.h"

namespace {

constexpr int kDriveC = 3;

bool is_sep(char c) { return c == '\\' || c == '/'; }

std::string getcwd_string() {
    std::vector<char> buf(PATH_MAX + 1);
    if (::getcwd(buf.data(), buf.size()) == nullptr)
        return "/";
    return buf.data();
}

// When path lies at or under dir, sets rel to the part below dir ("" for
// dir itself, else without leading slash).
bool path_under(const std::string& dir, const std::string& path, std::string& rel) {
    if (dir == "/") {
        rel = path.size() > 1 ? path.substr(1) : "";
        return true;
    }
    if (path == dir) {
        rel.clear();
        return true;
    }
    if (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/') {
        rel = path.substr(dir.size() + 1);
        return true;
    }
    return false;
}

std::vector<std::string> split_components(std::string_view text) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : text) {
        if (is_sep(c)) {
            if (!cur.empty())
                parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty())
        parts.push_back(cur);
    return parts;
}

// "." and ".." inside a drive: ".." at the root stays at the root, as DOS has it.
std::vector<std::string> settle_dots(const std::vector<std::string>& parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) {
        if (p == ".")
            continue;
        if (p == "..") {
            if (!out.empty())
                out.pop_back();
            continue;
        }
        out.push_back(p);
    }
    return out;
}

std::string join_host(const std::string& base, const std::string& name) {
    if (base.empty())
        return name;
    if (base.back() == '/')
        return base + name;
    return base + "/" + name;
}

// The entry of dir whose name equals name without regard to case: the
// first in byte order among several; "" when there is none.
std::string find_case_variant(const std::string& dir, const std::string& name) {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr)
        return "";
    std::string best;
    while (struct dirent* e = ::readdir(d)) {
        if (::strcasecmp(e->d_name, name.c_str()) != 0)
            continue;
        if (best.empty() || std::strcmp(e->d_name, best.c_str()) < 0)
            best = e->d_name;
    }
    ::closedir(d);
    return best;
}

std::string resolve_components(std::string base, const std::vector<std::string>& parts) {
    bool matching = true;
    for (const auto& p : parts) {
        std::string exact = join_host(base, p);
        struct stat st;
        if (!matching || p == "." || p == ".." || ::lstat(exact.c_str(), &st) == 0) {
            base = exact;
            continue;
        }
        std::string variant = find_case_variant(base, p);
        if (variant.empty()) {
            // Nothing of that name: the rest keeps the program's spelling.
            matching = false;
            base = exact;
        } else {
            base = join_host(base, variant);
        }
    }
    return base;
}

int parse_drive(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
        return std::toupper(static_cast<unsigned char>(path[0])) - 'A' + 1;
    return 0;
}

std::string env_mapping(int drive) {
    char name[] = "TOLVANE_DRIVE_?";
    name[sizeof name - 2] = static_cast<char>('A' + drive - 1);
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? std::string(v) : std::string();
}

// Current directory of a drive as host-relative components.
std::vector<std::string> current_components(int drive) {
    std::string dir = dos_drive_dir(drive);
    std::string rel;
    if (!dir.empty() && path_under(dos_real_dir(dir), getcwd_string(), rel))
        return split_components(rel);
    return {};
}

}   // namespace

// Absolute, symlink-free form of a host directory; the text itself
// (made absolute) when it cannot be resolved.
bool dos_real_path(const std::string& host, std::string& real) {
    char* r = ::realpath(host.c_str(), nullptr);
    if (r == nullptr)
        return false;
    real = r;
    std::free(r);
    return true;
}

std::string dos_host_cwd() { return getcwd_string(); }

std::string dos_real_dir(const std::string& dir) {
    std::string s;
    if (dos_real_path(dir, s))
        return s;
    s = dir;
    if (s.empty() || s[0] != '/')
        s = getcwd_string() + "/" + s;
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

std::string dos_drive_dir(int drive) {
    if (drive < 1 || drive > 26)
        return "";
    std::string m = env_mapping(drive);
    if (m.empty() && drive == kDriveC)
        return "/";
    return m;
}

bool dos_drive_mapped(int drive) { return drive >= 1 && drive <= 26 && !env_mapping(drive).empty(); }

int dos_get_current_drive() {
    std::string cwd = getcwd_string();
    int best = kDriveC;
    std::size_t best_len = 0;
    for (int d = 1; d <= 26; ++d) {
        std::string m = env_mapping(d);
        if (m.empty())
            continue;
        std::string real = dos_real_dir(m);
        std::string rel;
        if (path_under(real, cwd, rel) && (best_len == 0 || real.size() > best_len)) {
            best = d;
            best_len = real.size();
        }
    }
    return best - 1;
}

int dos_get_current_dir(int drive, std::string& dir) {
    dir.clear();
    if (drive == 0)
        drive = dos_get_current_drive() + 1;
    if (dos_drive_dir(drive).empty())
        return kDosErrInvalidDrive;
    for (const auto& c : current_components(drive)) {
        if (!dir.empty())
            dir += '\\';
        dir += c;
    }
    return 0;
}

int dos_select_disk(int /*drive*/) {
    int last = 5;   // E: DOS's LASTDRIVE default
    for (int d = 1; d <= 26; ++d)
        if (dos_drive_mapped(d))
            last = d > last ? d : last;
    return last;
}

bool dos_host_path(std::string_view path, std::string& host) {
    host.clear();
    int drive = parse_drive(path);
    if (drive == 0) {
        std::string base;
        std::string_view rest = path;
        if (!rest.empty() && is_sep(rest[0]))
            base = "/";
        host = resolve_components(base, split_components(rest));
        if (host.empty())
            host = path.empty() ? "" : ".";
        return true;
    }
    std::string dir = dos_drive_dir(drive);
    if (dir.empty())
        return false;
    std::string_view rest = path.substr(2);
    std::vector<std::string> parts;
    if (rest.empty() || !is_sep(rest[0]))
        parts = current_components(drive);
    for (auto& p : split_components(rest))
        parts.push_back(std::move(p));
    host = resolve_components(dir, settle_dots(parts));
    return true;
}

int dos_get_attributes(std::string_view path, unsigned& attr) {
    attr = 0;
    std::string host;
    if (!dos_host_path(path, host))
        return kDosErrFileNotFound;
    struct stat st;
    if (host.empty() || ::stat(host.c_str(), &st) != 0) {
        int e = host.empty() ? ENOENT : errno;
        return e == ENOENT ? kDosErrFileNotFound : dos_error_from_errno(e);
    }
    attr = S_ISDIR(st.st_mode) ? kDosAttrDirectory : kDosAttrArchive;
    return 0;
}
