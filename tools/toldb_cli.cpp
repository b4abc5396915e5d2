// The subcommands' command line (see toldb_cli.h).
#include "tools/toldb_cli.h"

#include "tools/toldb_records.h"

#include <getopt.h>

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
