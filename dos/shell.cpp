#include <string>
#include <string_view>

#include "dos/dos.h"

std::string dos_shell_word(std::string_view word) {
    // The characters no POSIX shell gives a meaning to, anywhere in a word.
    constexpr std::string_view kPlain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-./,:@%+";
    if (!word.empty() && word.find_first_not_of(kPlain) == std::string_view::npos)
        return std::string(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

bool dos_shell_path(std::string_view path, std::string& word) {
    word.clear();
    std::string host;
    // A backslash in the host path would be a separator to the program the
    // command runs: no word names the file to it.
    if (!dos_host_path(path, host) || host.empty() || host.find('\\') != std::string::npos)
        return false;
    if (host[0] != '/') {
        std::string cwd = dos_host_cwd();
        if (cwd.back() != '/')
            cwd += '/';
        host = cwd + host;
    }
    word = dos_shell_word(host);
    return true;
}
