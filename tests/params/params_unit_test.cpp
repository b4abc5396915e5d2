// The framework's text routines, in-process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "params/console.h"
#include "params/params.h"
#include "params/paths.h"

const param_ident program_ident = {1, 0, "", ""};

namespace {

TEST(JoinGroupedArgs, JoinsUnbalancedPairs) {
    struct Case {
        std::vector<std::string> in, out;
    };
    const Case cases[] = {
        {{"(a", "and", "b", "and", "c)", "d"}, {"(a and b and c)", "d"}},
        {{"\"Tolvane", "Mail\"", "x"}, {"\"Tolvane Mail\"", "x"}},
        {{"\"a\"", "(b)", "c"}, {"\"a\"", "(b)", "c"}},           // balanced: untouched
        {{"x", "(a", "b", "c"}, {"x", "(a b c"}},                 // unclosed: takes the rest
        {{"\"a", "b\"", "\"c", "d\""}, {"\"a b\"", "\"c d\""}},   // resumes behind a group
        {{"(a", "\"", "b"}, {"(a \"", "b"}},                      // any unbalanced one closes
        {{}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.in;
        EXPECT_EQ(join_grouped_args(args), c.out.size());
        EXPECT_EQ(args, c.out);
    }
}

TEST(UnquoteValue, RemovesEnclosingQuotesAndHalvesPairs) {
    const std::pair<std::string, std::string> cases[] = {
        {"\"Tolvane Mail\"", "Tolvane Mail"},
        {"\"\"", ""},
        {"\"", ""},
        {"\"say \"\"hi\"\"\"", "say \"hi\""},
        {"ab\"\"cd", "ab\"cd"},
        {"\"\"\"", "\""},
        {"plain", "plain"},
        {"\"open", "\"open"},
        {"", ""},
    };
    param_entry e{};
    for (const auto& [in, out] : cases) {
        std::string v = in;
        EXPECT_EQ(unquote_value(v, e, {}), 1);
        EXPECT_EQ(v, out) << in;
    }
}

TEST(FindKeyword, PrefixesCaseAndRange) {
    const param_entry table[] = {
        {.ptype = kParamProgram, .keyword = "prog"},
        {.ptype = kParamString, .keyword = "exe_name"},
        {.ptype = kParamString, .keyword = "exe_path"},
        {.ptype = kParamString, .keyword = "vers="},
        {},
        {.ptype = kParamString, .keyword = "behind_end"},
    };
    struct Case {
        std::string text;
        std::size_t length, from, to;
        int want;   // entry number, -1 none
    };
    const Case cases[] = {
        {"exe", 3, 1, 9, 1},                                     // the first entry it prefixes wins
        {"EXE_P", 5, 1, 9, 2},                                   // case ignored
        {"exe_name", 9, 1, 9, 1},                                // whole word (length counts the end)
        {"exe", 4, 1, 9, -1},                                    // whole word: "exe" is no keyword
        {"vers", 4, 1, 9, 3},      {"", 0, 1, 9, 1},             // empty name: first entry of the range
        {"", 0, 2, 9, 2},          {"exe", 3, 2, 9, 2},          // lookup range
        {"vers", 4, 1, 2, -1},     {"behind", 6, 0, 9999, -1},   // stops at the end of the table
        {"anything", 8, 1, 0, -1},                               // empty range
    };
    for (const Case& c : cases) {
        const param_entry* e = find_keyword(c.text, c.length, table, c.from, c.to);
        EXPECT_EQ(e ? static_cast<int>(e - table) : -1, c.want) << c.text << " " << c.length;
    }
}

TEST(Views, StopAtTheEndEntry) {
    const param_entry table[] = {{.ptype = kParamProgram}, {.ptype = kParamString}, {}};
    EXPECT_EQ(param_count(table), 2u);
    EXPECT_EQ(param_count(param_view(table, 1)), 1u);
    EXPECT_EQ(param_count(param_view(table, 7)), 0u);   // nesting past the end: an empty view
    const param_entry unterminated[] = {{.ptype = kParamProgram}, {.ptype = kParamString}};
    EXPECT_EQ(param_count(unterminated), 2u);
}

TEST(NameChars, AsciiSet) {
    for (char c : std::string("AZaz09!#$%&'()-@_^"))
        EXPECT_TRUE(is_name_char(c)) << c;
    for (char c : std::string(".\\/: *?\"+,;<=>[]|~`\t\x7f\x80\xe9"))
        EXPECT_FALSE(is_name_char(c)) << c;
    EXPECT_FALSE(is_name_char('\0'));
}

TEST(Trim, WhiteSpaceSet) {
    std::string s = " \t\n\v\f\rx y \t\n\v\f\r";
    EXPECT_EQ(trim_right(s), " \t\n\v\f\rx y");
    EXPECT_EQ(trim_left(s), "x y");
    std::string blank = "   ";
    EXPECT_EQ(trim_right(blank), "");
}

std::string cut(std::size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = format_cut(size, fmt, ap);
    va_end(ap);
    return s;
}

TEST(FormatCut, CutsToBufferLessTerminator) {
    EXPECT_EQ(cut(150, "%s-%d", "a", 7), "a-7");
    EXPECT_EQ(cut(150, "%s", std::string(400, 'x').c_str()), std::string(149, 'x'));
    EXPECT_EQ(cut(204, "%s", std::string(204, 'y').c_str()), std::string(203, 'y'));
}

}   // namespace
