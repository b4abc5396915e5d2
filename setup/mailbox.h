// MAIL.BOX, the one-line file of the system portion that names the mail
// portion, the domain and the workgroup:
//
//   mail path | alternate mail path | domain | workgroup   CR LF
//
// Only the first line counts (at most 291 characters; it ends at the first
// CR, LF, 1Ah or zero byte). A field may be quoted: it then runs to the first
// later '"' followed by "|" or the line's end, and may hold "|". Missing
// fields are empty; text after the fourth field is ignored. Values are cut to
// their widths: paths 128 characters, names 9.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

constexpr std::size_t kMailPathWidth = 128;
constexpr std::size_t kNameWidth = 9;   // domain, workgroup
constexpr std::size_t kMailBoxLineMax = 291;

// The domain and workgroup names, each zero-filled with a zero byte at the
// end (as in the Name-file records).
struct DomainNames {
    char domain[kNameWidth + 1] = {};
    char workgroup[kNameWidth + 1] = {};
};

// Reads system_prefix + "MAIL.BOX". The outputs are empty when the file is
// missing, unreadable or not a regular file. True when the workgroup name is
// not empty.
bool read_mail_box(std::string_view system_prefix, std::string& mail_path, std::string& alt_path, DomainNames& names);

// Takes the field beginning at `pos` of `line` (npos: none) into out, cut to
// `width` characters (out needs width + 1 bytes); returns where the next
// field begins, or npos when none follows.
std::size_t next_field(std::string_view line, std::size_t pos, char* out, std::size_t width);

// The first line of MAIL.BOX content, cut at its first CR, LF, 1Ah or zero
// byte and at kMailBoxLineMax characters.
std::string_view mail_box_line(std::string_view content);
