// The command line: grouping, leading named entries, one argument at a time.
#include "params/params.h"

#include <cstdlib>

#include "dos/dos.h"
#include "params/paths.h"
#include "params/text.h"

// Counts the header too, and ends at a ptype of 0 or at the end of the span, whichever comes
// first, so a table without an end entry works as well.
std::size_t param_count(ParamTable table) {
    std::size_t n = 0;
    while (n < table.size() && table[n].ptype != 0)
        ++n;
    return n;
}

// The offset is held to the entry count because a subspan that starts past the end is undefined; a
// view past the last entry then counts as 0 entries.
ParamTable param_view(ParamTable table, std::size_t n) {
    std::size_t count = param_count(table);
    return table.subspan(n < count ? n : count);
}

namespace {

// Looks at totals alone: ")(" passes as balanced, and a parenthesis inside quotes still counts.
bool balanced(std::string_view arg) {
    std::size_t quotes = 0;
    long parens = 0;
    for (char c : arg) {
        if (c == '"')
            ++quotes;
        else if (c == '(')
            ++parens;
        else if (c == ')')
            --parens;
    }
    return quotes % 2 == 0 && parens == 0;
}

}   // namespace

// The arguments name="a, b and c" become name="a b c", with one blank at each joint whatever the
// spacing was. A group closes at the next argument that is unbalanced by itself, not when the sum
// evens out, so "(a" followed by "(b" also ends a group.
std::size_t join_grouped_args(std::vector<std::string>& args) {
    std::vector<std::string> joined;
    joined.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = std::move(args[i]);
        if (!balanced(arg)) {
            while (i + 1 < args.size()) {
                ++i;
                arg += ' ';
                arg += args[i];
                if (!balanced(args[i]))
                    break;
            }
        }
        joined.push_back(std::move(arg));
    }
    args = std::move(joined);
    return args.size();
}

// Entry 0, the header, is skipped, and the first entry that is neither a switch nor holds "=" ends
// the run. A keyword "src=" is looked up as the variable SRC. The value goes straight into the
// slot without the entry's check routine, and an empty variable still counts as a value.
int scan_named_entries(ParamTable table) {
    std::size_t count = param_count(table);
    int named = 0;
    for (std::size_t i = 1; i < count; ++i) {
        const param_entry& e = table[i];
        if (param_code(e) == kParamSwitch) {
            ++named;
            continue;
        }
        std::string_view key = e.keyword ? e.keyword : "";
        std::size_t eq = key.find('=');
        if (eq == std::string_view::npos)
            break;
        ++named;
        std::string var(key.substr(0, eq));
        upper_ascii(var);
        if (const char* value = std::getenv(var.c_str()); value && e.text)
            *e.text = value;
    }
    return named;
}

// Table order decides between keywords that share a prefix, as the first match wins. The test
// against the count lets a caller pass a large upper bound such as 9999.
const param_entry* find_keyword(std::string_view text, std::size_t length, ParamTable table, std::size_t from,
                                std::size_t to) {
    std::size_t count = param_count(table);
    for (std::size_t i = from; i <= to && i < count; ++i) {
        if (table[i].keyword && same_prefix_nocase(text, table[i].keyword, length))
            return &table[i];
    }
    return nullptr;
}

// Starts at entry 0 because a parameter file's view may have an ordinary parameter there. A real
// header passes through its type code, provided it has a description list or a slot.
int check_required(ParamTable table) {
    std::size_t count = param_count(table);
    for (std::size_t i = 0; i < count; ++i) {
        const param_entry& e = table[i];
        if (!(e.ptype & kParamRequired))
            continue;
        bool filled;
        if (!e.text && !e.number && !e.descr)
            filled = false;
        else if (param_code(e) >= kParamProgram)
            filled = true;
        else if (e.text)
            filled = e.text->has_value();
        else
            filled = e.number && *e.number != 0;   // a stored result of 0 reads as no value
        if (!filled) {
            show_usage(table);
            dos_printf("\nMissing required argument \"%s\"", e.keyword ? e.keyword : "");
            return 0;
        }
    }
    return 1;
}

int unquote_value(std::string& value, const param_entry&, ParamTable) {
    std::string_view inner = value;
    // A lone quote is both front and back, so the second removal needs its own test for empty.
    // Doubled quotes are then reduced even in unenclosed text: "a""b" gives a"b, and so does a""b.
    if (!inner.empty() && inner.front() == '"' && inner.back() == '"') {
        inner.remove_prefix(1);
        if (!inner.empty())
            inner.remove_suffix(1);
    }
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        out += inner[i];
        if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"')
            ++i;
    }
    value = std::move(out);
    return 1;
}

namespace {

// Checks the value with the entry's routine and stores it.
int fill_entry(const param_entry& e, std::string value, ParamTable table) {
    int result = 0;
    // The routine may rewrite the value in place, so it has to run before the store. A refusal
    // leaves the slot as it was; without a routine the result stays 0.
    if (e.validator) {
        result = e.validator(value, e, table);
        if (result == -1)
            return 0;
    }
    if (e.store <= 1) {
        if (e.text)
            *e.text = std::move(value);
    } else if (e.store <= 3) {
        if (e.number)
            *e.number = static_cast<std::int16_t>(result);
    }
    return 1;
}

}   // namespace

int take_arg(std::string_view arg, ParamTable table, std::size_t& pos, std::size_t from, std::size_t to) {
    // The order of the tests matters: an argument starting with "/" is used up here even when no
    // switch matches, so it cannot become a positional value.
    if (!arg.empty() && arg.front() == '/') {
        std::string_view rest = arg.substr(1);
        // One character more than the text brings its end into the comparison, so a switch must
        // match in full: "/v" does not find "verbose", whereas a keyword may be shortened.
        const param_entry* e = find_keyword(rest, rest.size() + 1, table, from, to);
        // Only a counter slot is counted; unknown switches are ignored.
        if (e && e->number)
            *e->number = static_cast<std::int16_t>(*e->number + 1);
        return 1;
    }
    if (!arg.empty() && arg.front() == '@') {
        // Each nesting level sees the table one entry further on. Past its end
        // nothing is left to fill, and a file naming itself would never stop.
        if (param_count(table) > 0 && read_param_file(arg.substr(1), param_view(table, 1)))
            return 1;
        // With nested files this is printed once for each level that the failure passes on its way
        // up.
        dos_out("\nParmeter file error");
        return 0;
    }
    // Blanks around the "=" are dropped, so "src = a" looks up "src" and stores "a". When no
    // keyword matches, the whole argument, "=" included, falls through to the next positional
    // entry.
    if (std::size_t eq = arg.find('='); eq != std::string_view::npos) {
        std::size_t name_len = eq;
        while (name_len > 0 && is_space(arg[name_len - 1]))
            --name_len;
        if (const param_entry* e = find_keyword(arg, name_len, table, from, to)) {
            std::size_t v = eq + 1;
            while (v < arg.size() && is_space(arg[v]))
                ++v;
            return fill_entry(*e, std::string(arg.substr(v)), table);
        }
    }
    if (pos >= param_count(table)) {
        show_usage(table);
        dos_printf("\nToo many arguments, can't use \"%.*s\"\n", static_cast<int>(arg.size()), arg.data());
        return 0;
    }
    // The position advances before the check runs, so a refused value still uses up its entry.
    return fill_entry(table[pos++], std::string(arg), table);
}

int parse_args(int argc, char** argv, ParamTable table) {
    if (argc > 1) {
        if (equal_nocase(argv[1], "/help")) {
            show_help(table.empty() ? nullptr : &table[0], table);
            std::exit(1);
        }
        if (equal_nocase(argv[1], "/ident")) {
            show_ident(table);
            std::exit(1);
        }
    }
    // The tests on argc keep the range empty when not even a program name was passed.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    join_grouped_args(args);
    // Has to come before the arguments, so that a value given on the command line replaces one
    // from the environment.
    std::size_t named = static_cast<std::size_t>(scan_named_entries(table));
    // Positional filling begins behind the named entries: with 2 of them, at entry 3. Keywords are
    // looked up in 1 to 2, and with none the range 1 to 0 is empty.
    std::size_t pos = named + 1;
    for (const std::string& arg : args) {
        if (!take_arg(arg, table, pos, 1, named))
            return -1;
    }
    if (!check_required(table))
        return -1;
    return static_cast<int>(args.size()) + 1;
}
