// Test driver of the parameter and console framework.
//
//   fwprobe parse TABLE ARGS...   parse_args over one of the small tables
//                                 below (TABLE stands as the program name),
//                                 then prints the result and every slot
//   fwprobe path OP VALUE ...     path helpers, one result line per pair
//   fwprobe con OP ...            console calls
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "dos/dos.h"
#include "params/console.h"
#include "params/params.h"
#include "params/paths.h"

const param_ident program_ident = {2, 5, "3/4/1989", " beta"};

namespace {

ParamText t_user, t_x = "x-default", t_y, t_file, t_secret, t_odd;
std::int16_t n_a, n_b, n_list, n_num = 7;

int check_number(std::string& value, const param_entry&, ParamTable) {
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        dos_printf("\nNot a number \"%s\"", value.c_str());
        return -1;
    }
    return std::atoi(value.c_str());
}

const char* const kDescr[] = {"Probe program", "second text", nullptr};

// Two leading switches and a leading keyword entry, then the others.
const param_entry kNamed[] = {
    {.ptype = kParamProgram, .keyword = "prog", .descr = kDescr},
    {.ptype = kParamSwitch, .keyword = "a", .number = &n_a},
    {.ptype = kParamSwitch, .keyword = "b", .number = &n_b},
    {.ptype = kParamString, .keyword = "USER=", .text = &t_user, .validator = unquote_value},
    {.ptype = kParamUnedited | kParamRequired, .keyword = "x", .text = &t_x},
    {.ptype = kParamNumber, .store = kStoreResult, .keyword = "num", .number = &n_num, .validator = check_number},
    {.ptype = kParamSpecial | kParamHidden, .keyword = "secret", .text = &t_secret},
    {.ptype = 12, .keyword = "odd", .text = &t_odd},
    {.ptype = kParamFileSwitch, .keyword = "list", .number = &n_list},
    {},
};

// The smallest table with switch grouping.
const param_entry kSwitches[] = {
    {.ptype = kParamProgram, .keyword = "prog"},
    {.ptype = kParamSwitch, .keyword = "a", .number = &n_a},
    {.ptype = kParamSwitch, .keyword = "b", .number = &n_b},
    {.ptype = kParamUnedited | kParamRequired, .keyword = "x", .text = &t_x},
    {},
};

// Positional entries only; long keywords for the wrap rule.
const param_entry kPlain[] = {
    {.ptype = kParamProgram, .keyword = "plain probe"},
    {.ptype = kParamFileSpec | kParamRequired,
     .keyword = "first_required_parameter",
     .text = &t_user,
     .validator = check_file_spec},
    {.ptype = kParamString, .keyword = "second_optional_parameter", .text = &t_y, .validator = unquote_value},
    {.ptype = kParamFileName | kParamRequired,
     .keyword = "third_file_name",
     .text = &t_file,
     .validator = check_file_name},
    {.ptype = kParamString, .keyword = "vers=", .text = &t_x, .validator = unquote_value},
    {},
};

// A header whose routine prints the description in place of the list.
void describe_probe(const param_entry& header, ParamTable table) {
    dos_printf("\n(described: %s, %zu entries)", header.keyword, param_count(table));
}

const param_entry kDescribed[] = {
    {.ptype = kParamProgram, .keyword = "prog", .descr = kDescr, .describe = describe_probe},
    {.ptype = kParamString, .keyword = "y", .text = &t_y},
    {},
};

struct NamedTable {
    const char* name;
    ParamTable table;
};
const NamedTable kTables[] = {{"named", kNamed}, {"switches", kSwitches}, {"plain", kPlain}, {"described", kDescribed}};

void print_slots(ParamTable table) {
    for (std::size_t i = 1; i < param_count(table); ++i) {
        const param_entry& e = table[i];
        if (e.text)
            dos_printf("%s=%s\n", e.keyword, e.text->has_value() ? ("[" + **e.text + "]").c_str() : "(none)");
        else if (e.number)
            dos_printf("%s=%d\n", e.keyword, *e.number);
    }
}

int parse(int argc, char** argv) {
    for (const NamedTable& t : kTables) {
        if (std::strcmp(argv[0], t.name) != 0)
            continue;
        int result = parse_args(argc, argv, t.table);
        dos_printf("\n-- result %d\n", result);
        print_slots(t.table);
        return 0;
    }
    return 2;
}

int path(int argc, char** argv) {
    for (int i = 0; i + 1 < argc; i += 2) {
        std::string_view op = argv[i];
        std::string v = argv[i + 1];
        std::string out;
        if (op == "isdir")
            dos_printf("%d\n", is_directory(v));
        else if (op == "slash")
            dos_printf("%s\n", dir_with_slash(v).c_str());
        else if (op == "drive")
            dos_printf("%d\n", is_drive_spec(v));
        else if (op == "kind")
            dos_printf("%d\n", file_kind(v));
        else if (op == "last")
            dos_printf("%c\n", last_drive_letter());
        else if (op == "net")
            dos_printf("%s\n", get_netpath(v, out) ? out.c_str() : "(none)");
        else if (op == "cwd") {
            int r = get_current_dir(v, out);
            dos_printf("%d %s\n", r, out.c_str());
        } else if (op == "name" || op == "spec") {
            int r = (op == "name" ? check_file_name : check_file_spec)(v, kPlain[3], ParamTable(kPlain));
            dos_printf("\n%d %s\n", r, v.c_str());
        } else
            return 2;
    }
    return 0;
}

int con(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        std::string_view op = argv[i];
        std::string arg(op.substr(op.find(':') == std::string_view::npos ? op.size() : op.find(':') + 1));
        if (op.starts_with("msg:"))
            put_msg("%s", arg.c_str());
        else if (op.starts_with("alert:"))
            put_alert("%s", arg.c_str());
        else if (op.starts_with("raw:"))
            dos_out(arg);
        else if (op == "end")
            end_line();
        else if (op.starts_with("key:"))
            press_any_key("%s", arg.c_str());
        else if (op == "key")
            press_any_key(nullptr);
        else if (op == "clear")
            clear_screen();
        else if (op.starts_with("cursor:"))
            set_cursor(std::atoi(arg.c_str()), std::atoi(arg.c_str() + arg.find(',') + 1));
        else
            return 2;
    }
    return 0;
}

}   // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    std::string_view mode = argv[1];
    if (mode == "parse")
        return parse(argc - 2, argv + 2);
    if (mode == "path")
        return path(argc - 2, argv + 2);
    if (mode == "con")
        return con(argc - 2, argv + 2);
    return 2;
}
