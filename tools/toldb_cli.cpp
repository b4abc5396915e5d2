// The subcommands' command line (see toldb_cli.h).
#include "tools/toldb_cli.h"

#include "dos/dos.h"
#include "tools/toldb_records.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool CliArgs::has(int id) const { return value(id) != nullptr; }

const std::string* CliArgs::value(int id) const {
    const std::string* v = nullptr;
    for (const auto& [i, text] : options)
        if (i == id)
            v = &text;
    return v;
}

int cli_usage_error(const char* sub, const char* usage, const std::string& what) {
    std::fprintf(stderr, "toldb: %s: %s\n%s", sub, what.c_str(), usage);
    return kExitUsage;
}

bool cli_number(const std::string& text, long lo, long hi, long& out) {
    if (text.empty() || (text[0] != '-' && (text[0] < '0' || text[0] > '9')))
        return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

bool cli_parse(const char* sub, const char* usage, const std::vector<std::string>& args,
               std::span<const CliOption> options, CliArgs& out) {
    constexpr int kHelp = 'h';
    // "-" first: operands come back in place (as 1), so options may follow
    // them whatever POSIXLY_CORRECT says; ":" next: a missing value is told
    // apart from an unknown option.
    std::string shorts = "-:h";
    std::vector<option> longs;
    longs.push_back({"help", no_argument, nullptr, kHelp});
    for (const CliOption& o : options) {
        longs.push_back({o.name, o.value ? required_argument : no_argument, nullptr, o.id});
        if (o.id < 256) {
            shorts += static_cast<char>(o.id);
            if (o.value)
                shorts += ':';
        }
    }
    longs.push_back({nullptr, 0, nullptr, 0});

    std::string argv0 = std::string("toldb ") + sub;
    std::vector<std::string> copy(args);
    std::vector<char*> argv;
    argv.push_back(argv0.data());
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv.size()) - 1;

    opterr = 0;
    optind = 0;   // glibc: start afresh
    for (;;) {
        const int prev = optind < 1 ? 1 : optind;
        const int c = getopt_long(argc, argv.data(), shorts.c_str(), longs.data(), nullptr);
        if (c == -1)
            break;
        // The argument getopt has just read: for a short option in a
        // cluster (-qf) it is the cluster.
        const std::string arg = prev < argc ? argv[static_cast<std::size_t>(prev)] : "";
        if (c == 1) {
            out.operands.emplace_back(optarg);
        } else if (c == kHelp) {
            out.help = true;
        } else if (c == '?') {
            const std::string what = optopt != 0 && (arg.size() < 2 || arg[1] != '-')
                                         ? std::string("-") + static_cast<char>(optopt)
                                         : arg.substr(0, arg.find('='));
            cli_usage_error(sub, usage, "unknown option '" + shown_arg(what) + "'");
            return false;
        } else if (c == ':') {
            std::string what = optopt < 256 && (arg.size() < 2 || arg[1] != '-') ? std::string("-") + static_cast<char>(optopt)
                                                                                   : arg;
            cli_usage_error(sub, usage, "option '" + shown_arg(what) + "' needs a value");
            return false;
        } else {
            out.options.emplace_back(c, optarg != nullptr ? optarg : "");
        }
    }
    // After "--": the rest are operands as they stand.
    for (int i = optind; i < argc; ++i)
        out.operands.emplace_back(argv[static_cast<std::size_t>(i)]);
    return true;
}

std::string shell_path(const std::string& name) {
    std::string word;
    // A name with no host path (a drive not mapped) is given as it is.
    if (!dos_shell_path(name, word))
        return dos_shell_word(name);
    // A directory given with its separator keeps it (inside the quotes).
    if (name.back() == '/' || name.back() == '\\') {
        const std::size_t end = word.back() == '\'' ? word.size() - 1 : word.size();
        if (word[end - 1] != '/')
            word.insert(end, "/");
    }
    return word;
}

namespace {

char unmapped_drive(const std::string& name) {
    if (name.size() < 2 || name[1] != ':' || std::isalpha(static_cast<unsigned char>(name[0])) == 0)
        return 0;
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return dos_drive_dir(letter - 'A' + 1).empty() ? letter : 0;
}

}  // namespace

bool drive_unmapped(const std::string& name) {
    const char d = unmapped_drive(name);
    if (d != 0)
        std::fprintf(stderr, "toldb: %s: drive %c: is not mapped; set TOLVANE_DRIVE_%c to its host directory (tolvane(7))\n",
                     shown_arg(name).c_str(), d, d);
    return d != 0;
}
