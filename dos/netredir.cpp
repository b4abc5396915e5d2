// The network redirection list (5F02h), built from TOLVANE_NET_X settings
// and from the network mounts that mapped drives stand on.
#include <cstdlib>
#include <fstream>
#include <vector>

#include "dos/dos.h"
#include "dos/internal.h"

namespace {

// Answers a query by index with a fresh walk over the drive letters on each call, keeping no list
// between calls, so an index may name another drive once settings or mounts change. A drive's own
// setting wins; otherwise the host directory of a mapped drive is looked up in the mount table,
// and the mount's source is rewritten in \\server\share form. The path held here replaces
// /proc/self/mountinfo while it is not empty.
std::string g_mountinfo_path;

// Mount table fields escape blanks, tabs, new lines and backslashes as \ooo.
std::string unescape_mount_field(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape cut short by the end of the field, or with a digit outside 0 to 7, is copied
        // as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            // For \040 this gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Must run before unescaping: a blank inside a path is still \040 here and does not split it. Runs
// of blanks give no empty fields.
std::vector<std::string> split_blanks(const std::string& line) {
    std::vector<std::string> f;
    std::string cur;
    for (char c : line) {
        if (c == ' ') {
            if (!cur.empty())
                f.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty())
        f.push_back(cur);
    return f;
}

// Network name of the mount whose mount point is dir ("" when dir is not
// the root of a network mount). The last mount at a point is the one seen.
std::string network_name_of(const std::string& dir) {
    std::ifstream in(g_mountinfo_path.empty() ? "/proc/self/mountinfo" : g_mountinfo_path);
    std::string line, found;
    while (std::getline(in, line)) {
        std::vector<std::string> f = split_blanks(line);
        // Optional fields, varying in number, start at index 6 and end at "-". With one of them
        // "-" is at 7, the type at 8 and the source at 9.
        std::size_t sep = 6;
        while (sep < f.size() && f[sep] != "-")
            ++sep;
        // Also catches a line without "-", where sep has stopped at f.size().
        if (f.size() < 5 || sep + 2 >= f.size())
            continue;
        if (unescape_mount_field(f[4]) != dir)
            continue;
        // No break here: a later mount on the same point replaces the name, and one that is not a
        // network mount empties it.
        found = dos_network_name(f[sep + 1], unescape_mount_field(f[sep + 2]));
    }
    return found;
}

}   // namespace

void dos_set_mountinfo_path(std::string path) { g_mountinfo_path = std::move(path); }

std::string dos_network_name(std::string_view fstype, std::string_view source) {
    std::string out;
    if (fstype == "cifs" || fstype == "smb3" || fstype == "smbfs") {
        // //server/share[/dir]
        out.assign(source);
    } else if (fstype == "nfs" || fstype == "nfs4") {
        // server:/export[/dir]
        std::size_t colon = source.rfind(":/");
        if (colon == std::string_view::npos)
            return "";
        out = "//";
        out.append(source.substr(0, colon));
        std::string_view path = source.substr(colon + 1);
        // Leading slashes go so that exactly one is put back: srv:/export/a becomes
        // //srv/export/a, and \\srv\export\a below.
        while (!path.empty() && path[0] == '/')
            path.remove_prefix(1);
        out.push_back('/');
        out.append(path);
    } else {
        return "";
    }
    for (char& c : out)
        if (c == '/')
            c = '\\';
    // The size test keeps the leading pair of backslashes from being trimmed away.
    while (out.size() > 2 && out.back() == '\\')
        out.pop_back();
    if (out.rfind("\\\\", 0) != 0)
        out.insert(0, "\\\\");
    return out;
}

// The index counts from 0 over drives that have a network name, not over letters: with only C and
// F redirected, index 1 gives F:. On failure out is left untouched.
int dos_get_redirection(int index, DosRedirection& out) {
    if (index < 0)
        return kDosErrNoMoreFiles;
    int n = 0;
    for (int d = 1; d <= 26; ++d) {
        char name[] = "TOLVANE_NET_?";
        // sizeof counts the closing zero, so - 2 lands on the "?".
        name[sizeof name - 2] = static_cast<char>('A' + d - 1);
        const char* v = std::getenv(name);
        std::string net;
        // An empty setting counts as unset and lets the mount lookup decide.
        if (v != nullptr && *v != '\0') {
            net = v;
        } else if (dos_drive_mapped(d)) {
            net = network_name_of(dos_real_dir(dos_drive_dir(d)));
        }
        if (net.empty())
            continue;
        if (n++ == index) {
            out.local = std::string(1, static_cast<char>('A' + d - 1)) + ":";
            out.network = net;
            out.user_value = 0;
            return 0;
        }
    }
    return kDosErrNoMoreFiles;
}
