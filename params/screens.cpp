// The usage line, the help screen and the identification screen, all
// derived from the parameter table.
#include <array>
#include <string>

#include "dos/dos.h"
#include "params/params.h"
#include "params/text.h"

namespace {

// clang-format off
constexpr std::array<const char*, 24> kTypeNames = {
    nullptr,          "un-edited text", "special", "a string", nullptr,
    nullptr,          "a filename",     "an ambigious file name", "a file specification",
    nullptr,          nullptr,          "a number", nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,          nullptr,          nullptr, nullptr, "program name", "a switch",
    "a file switch",
};
// clang-format on

const char* type_name(const param_entry& e) {
    std::size_t code = static_cast<std::size_t>(param_code(e));
    const char* name = code < kTypeNames.size() ? kTypeNames[code] : nullptr;
    return name ? name : "a string";
}

const char* keyword_of(const param_entry& e) { return e.keyword ? e.keyword : ""; }

std::string upper_name(const param_entry& e) {
    std::string name = keyword_of(e);
    return upper_ascii(name);
}

// The usage line counts every character it prints (line feeds included) to
// decide where to break.
struct UsageLine {
    std::size_t column = 0;

    void put(std::string_view text) {
        dos_out(text);
        column += text.size();
    }

    void wrap(std::size_t width) {
        if (column + width > 78) {
            dos_out("...\n\t");
            column = 0;
        }
    }
};

enum class Group { none, switches, file_switches };

void usage_plain(UsageLine& u, Group& group, const param_entry& e) {
    if (param_code(e) == kParamFileSwitch) {
        u.put("[/");
        group = Group::file_switches;
        u.put(keyword_of(e));
        return;
    }
    u.wrap(std::string_view(keyword_of(e)).size() + 5);
    if (e.ptype & kParamRequired)
        u.put(std::string(" ") + keyword_of(e));
    else
        u.put(std::string(" [") + keyword_of(e) + "]");
}

}   // namespace

void show_usage(ParamTable table) {
    std::size_t count = param_count(table);
    if (count == 0 || param_code(table[0]) != kParamProgram)
        return;
    dos_out("\nUsage is:    ");
    if (table[0].descr)
        dos_printf("\n(%chelp for program description)", '/');
    UsageLine u;
    Group group = Group::none;
    for (std::size_t i = 0; i < count; ++i) {
        const param_entry& e = table[i];
        if (e.ptype & kParamHidden)
            continue;
        int code = param_code(e);
        if (i == 0) {
            std::string name = "\n  ";
            for (const char* p = keyword_of(e); static_cast<unsigned char>(*p) > ' ' && *p != 0x7f; ++p)
                name += upper_char(*p);   // up to the first blank or control character
            u.put(name);
        } else if (i == 1) {
            u.wrap(5);
            if (code == kParamSwitch) {
                u.put("[");
                group = Group::switches;
                u.put(std::string("/") + keyword_of(e));
            } else {
                usage_plain(u, group, e);
            }
        } else if (group == Group::switches) {
            if (code == kParamSwitch) {
                u.put(std::string(" /") + keyword_of(e));
            } else {
                u.put("]");
                group = Group::none;
                usage_plain(u, group, e);
            }
        } else if (group == Group::file_switches) {
            if (code == kParamFileSwitch) {
                u.put(keyword_of(e));
            } else {
                u.put("] ");
                group = Group::none;
                usage_plain(u, group, e);
            }
        } else {
            usage_plain(u, group, e);
        }
    }
    if (group != Group::none)
        u.put("]");
}

void show_help(const param_entry* header, ParamTable table) {
    if (header) {
        dos_printf("\nProgram %s:", upper_name(*header).c_str());
        show_usage(table);
    } else {
        dos_out("\nOptions are:");
    }
    std::size_t count = param_count(table);
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
        const param_entry& e = table[i];
        int code = param_code(e);
        if (i == 0 && code == kParamProgram)
            continue;
        bool is_switch = code == kParamSwitch || code == kParamFileSwitch;
        dos_printf(first ? "\n  Parameter:%2d, \"" : "\n\t    %2d, \"", static_cast<int>(i));
        first = false;
        if (is_switch)
            dos_printf("%c", '/');
        const char* key = keyword_of(e);
        dos_printf("%s\" %s%s", key, type_name(e),
                   std::string_view(key).find('=') != std::string_view::npos ? " keyword" : "");
        if (!(e.ptype & kParamRequired) && !is_switch)
            dos_out(" (optional)");
    }
    if (header) {
        if (header->describe) {
            header->describe(*header, table);
        } else if (header->descr) {
            for (const char* const* d = header->descr; *d; ++d)
                dos_printf("\n%s", *d);
        }
        dos_out("\n");
    }
}

void show_ident(ParamTable table) {
    std::string name = table.empty() ? std::string() : upper_name(table[0]);
    dos_printf("\nProgram %s:  Version %d.%02d", name.c_str(), program_ident.major, program_ident.minor);
    if (program_ident.extra && *program_ident.extra)
        dos_printf("%s", program_ident.extra);
    dos_printf(", %s", program_ident.date ? program_ident.date : "");
    show_notice();
}

void show_notice() {
    dos_printf("\n%s",
               "Copyright (C) 1988 Tolvane Software.  All rights reserved.\n"
               "Tolvane Software, 12 Quarry Lane, Wrenmoor WM4 2TQ\n ");
}
