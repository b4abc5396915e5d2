// Schema text and dictionary files: parse, format, encode, decode, check.
#include "tools/schema.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "db/db.h"
#include "dos/dos.h"
#include "dos/le.h"

namespace schema {

namespace {

// A schema word and the number a dictionary stores for it. The tables below are read both ways:
// named_value goes from the word typed to the number, and word_of goes back for format.
struct Name {
    const char* word;
    int value;
};
constexpr Name kTypes[] = {{"text", 1}, {"int", 2}, {"real", 3}, {"char", 6}, {"string", 7}};
constexpr Name kOrgs[] = {{"sequential", 1}, {"hashed", 3}, {"indexed", 5}};
constexpr Name kProbes[] = {{"linear", 1}, {"quadratic", 2}};

// Looks a number up in a table and gives null when no entry has it, so a caller must test the
// result before making a string of it.
template <std::size_t N>
const char* word_of(const Name (&table)[N], int v) {
    for (const Name& n : table)
        if (n.value == v)
            return n.word;
    return nullptr;
}

// Falls back to the number in digits when the table has no word for it, so that format can print
// values outside the tables. For kOrgs, 3 gives "hashed" and 4 gives "4"; named_value reads both
// forms back.
template <std::size_t N>
std::string value_text(const Name (&table)[N], int v) {
    const char* w = word_of(table, v);
    return w != nullptr ? std::string(w) : std::to_string(v);
}

// Lines count from 1, and 0 stands for no known line, as with a dictionary that came from decode;
// such messages get no prefix.
std::string line_prefix(int line) { return line > 0 ? "line " + std::to_string(line) + ": " : ""; }

// ---------------------------------------------------------------------------
// Encoding.

void put16(std::string& out, int v) {
    // The cast keeps the low 16 bits, so a negative value goes out as its two's complement
    // pattern: -1 becomes the bytes FF FF.
    unsigned char b[2];
    put_le16(b, static_cast<std::uint16_t>(v));
    out.append(reinterpret_cast<char*>(b), 2);
}

// Writes the length word and then exactly blocklen bytes, whatever reclen is: a shorter record is
// filled up with zeros and a longer one is cut. A 20-byte header with a blocklen of 16 loses its
// last 4 bytes, which is why parse insists that they are 0.
void put_block(std::string& out, const unsigned char* rec, int reclen, int blocklen) {
    put16(out, blocklen);
    for (int i = 0; i < blocklen; ++i)
        out.push_back(static_cast<char>(i < reclen ? rec[i] : 0));
}

// A negative header_length means that none was given, and the length then follows from the
// contents: the 20 bytes of values plus the extra bytes, so 24 with four extra bytes.
int stored_header_length(const Dict& d) {
    return d.header_length >= 0 ? d.header_length : kDbHeaderUsed + static_cast<int>(d.header_extra.size());
}

// ---------------------------------------------------------------------------
// Decoding.

struct Bytes {
    // A cursor over the caller's bytes. The pointers handed out by take and block point into that
    // buffer and are not copies, so they hold only as long as it does.
    std::string_view s;
    std::size_t pos = 0;
    bool take(std::size_t n, const unsigned char*& p) {
        // pos never passes s.size(), so the subtraction cannot wrap around. Testing pos + n
        // against the size instead could overflow for a large n.
        if (s.size() - pos < n)
            return false;
        p = reinterpret_cast<const unsigned char*>(s.data() + pos);
        pos += n;
        return true;
    }
    bool word(unsigned& v) {
        const unsigned char* p;
        if (!take(2, p))
            return false;
        v = get_le16(p);
        return true;
    }
    // One length-prefixed block that must hold exactly size bytes.
    bool block(const char* what, int n, unsigned size, const unsigned char*& p, std::string& err) {
        // The length word is consumed first and its bytes next, before the length is compared with
        // size. A block of the wrong length that is wholly there therefore gets the second
        // message, and one that runs past the end gets the first.
        unsigned len;
        std::string which = std::string(what) + " " + std::to_string(n);
        if (!word(len) || !take(len, p)) {
            err = "the dictionary ends inside " + which;
            return false;
        }
        if (len != size) {
            err = which + " is stored in " + std::to_string(len) + " bytes, not " + std::to_string(size);
            return false;
        }
        return true;
    }
};

// ---------------------------------------------------------------------------
// Parsing.

// One word of a line: bare, or quoted (quoted words are names only).
struct Word {
    std::string text;
    bool quoted = false;
};

// Says which characters a name may hold and still be written without quotes. It serves the writing
// side, through quote_name and bare_name_ok; split_line does not use it and ends a bare word only
// at a blank or a '#'.
bool is_bare_char(unsigned char c) { return c > 0x20 && c < 0x7F && c != '"' && c != '#' && c != '\\' && c != '='; }

// Splits a line into words; a quoted word may also follow "name=" in an
// attribute, which is not used here. False with a message.
bool split_line(std::string_view line, std::vector<Word>& words, std::string& err) {
    words.clear();
    std::size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        // Carriage return counts as a blank, so text with CR LF line ends reads the same as text
        // with LF alone.
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        // A '#' starts a comment here and also ends a bare word below, but within quotes it is an
        // ordinary character. The line FIELD#1 gives the word FIELD, while "FIELD#1" in quotes
        // keeps the whole name.
        if (c == '#')
            break;
        Word w;
        if (c == '"') {
            w.quoted = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char q = line[i++];
                if (q == '"') {
                    closed = true;
                    break;
                }
                if (q != '\\') {
                    w.text.push_back(q);
                    continue;
                }
                // A backslash as the last character of the line leaves closed false, so it is
                // reported as a missing closing quote and not as a bad escape.
                if (i >= line.size())
                    break;
                char e = line[i++];
                if (e == '"' || e == '\\') {
                    // The two hex digits must both lie within the line; i already points past the
                    // 'x', so i + 2 may equal the size but not exceed it. With \x41 the digits
                    // "41" are read as base 16, giving 0x41, and i then moves past them.
                    w.text.push_back(e);
                } else if (e == 'x' && i + 2 <= line.size() && std::isxdigit(static_cast<unsigned char>(line[i])) &&
                           std::isxdigit(static_cast<unsigned char>(line[i + 1]))) {
                    w.text.push_back(static_cast<char>(std::stoi(std::string(line.substr(i, 2)), nullptr, 16)));
                    i += 2;
                } else {
                    err = "bad escape in a quoted name (use \\\" \\\\ or \\xHH)";
                    return false;
                }
            }
            // Testing closed, and not whether the text is empty, lets "" through as a quoted word
            // with no characters, which is how an empty field name is written.
            if (!closed) {
                err = "quoted name without its closing \"";
                return false;
            }
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '#')
                w.text.push_back(line[i++]);
        }
        words.push_back(std::move(w));
    }
    return true;
}

// A whole decimal integer (sign allowed).
std::optional<long> integer(const std::string& s) {
    if (s.empty())
        return std::nullopt;
    std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    // Refuses a lone sign and more than ten digits. Ten are enough for the whole range of a 32-bit
    // value, such as 2147483647, and leading zeros count towards them, so 00000000001 is refused.
    if (i == s.size() || s.size() - i > 10)
        return std::nullopt;
    for (std::size_t j = i; j < s.size(); ++j)
        if (!std::isdigit(static_cast<unsigned char>(s[j])))
            return std::nullopt;
    return std::stol(s);
}

// A 16-bit value: -32768 to 65535 (values above 32767 are stored as their
// 16-bit pattern).
bool value16(const std::string& s, std::int16_t& out, std::string& err, const char* what) {
    auto v = integer(s);
    // Signed and unsigned spellings are both taken, which makes two texts for the upper half of
    // the patterns: 65535 and -1 both end as 0xFFFF in out. format prints the signed one.
    if (!v || *v < -32768 || *v > 65535) {
        err = std::string(what) + " must be a number from -32768 to 65535, not '" + s + "'";
        return false;
    }
    out = static_cast<std::int16_t>(static_cast<std::uint16_t>(*v));
    return true;
}

// Takes either a word of the table or a plain number, so type=string and type=7 give the same
// value. A number need not be in the table: type=9 passes too. The match is exact, so case
// matters.
template <std::size_t N>
bool named_value(const Name (&table)[N], const std::string& s, std::int16_t& out, std::string& err, const char* what) {
    for (const Name& n : table) {
        if (s == n.word) {
            out = static_cast<std::int16_t>(n.value);
            return true;
        }
    }
    std::string names;
    for (const Name& n : table)
        names += std::string(names.empty() ? "" : ", ") + n.word;
    // Only text that is no number at all gets the message with the list of words; a number out of
    // range goes on to value16 and gets the message about the range.
    if (!integer(s)) {
        err = std::string(what) + " must be one of " + names + " or a number, not '" + s + "'";
        return false;
    }
    return value16(s, out, err, what);
}

// Starts at word 1, as word 0 is header-extra itself. The bytes are appended to out, so several
// header-extra lines add up in the order they are written, as format needs for more than 16 bytes.
bool parse_hex_bytes(const std::vector<Word>& words, std::vector<unsigned char>& out, std::string& err) {
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& t = words[i].text;
        if (words[i].quoted || t.size() != 2 || !std::isxdigit(static_cast<unsigned char>(t[0])) ||
            !std::isxdigit(static_cast<unsigned char>(t[1]))) {
            err = "header-extra takes bytes as two hex digits each, not '" + t + "'";
            return false;
        }
        out.push_back(static_cast<unsigned char>(std::stoi(t, nullptr, 16)));
    }
    return true;
}

// A key line as read, kept until the whole text is parsed, because its parts may name fields that
// come further down. A line of 0 marks a key number that no line gave.
struct KeyLine {
    int line = 0;
    std::vector<Word> parts;
};

// Reads one field line into a new Field and appends it to d only once all of it is accepted. The
// order of field lines sets the field numbers, counted from 1, that keys refer to.
bool parse_field(const std::vector<Word>& words, Dict& d, int line, std::string& err) {
    if (words.size() < 2) {
        err = "field needs a name";
        return false;
    }
    Field f;
    f.line = line;
    f.name = words[1].text;
    // An empty name ("") is what a dictionary with an all-zero name field
    // holds; info prints it so, and it must read back.
    if (f.name.size() > 16 || f.name.find('\0') != std::string::npos) {
        err = "a field name has at most 16 characters and no NUL";
        return false;
    }
    bool has_type = false, has_length = false, has_offset = false, has_elemsize = false;
    std::vector<std::string> seen;
    for (std::size_t i = 2; i < words.size(); ++i) {
        const std::string& t = words[i].text;
        std::size_t eq = t.find('=');
        if (words[i].quoted || eq == std::string::npos) {
            err = "field attributes are written name=value, not '" + t + "'";
            return false;
        }
        std::string key = t.substr(0, eq), val = t.substr(eq + 1);
        // The attributes may come in any order but each only once; the keys met so far are kept
        // here for that test.
        for (const auto& s : seen) {
            if (s == key) {
                err = key + " given twice";
                return false;
            }
        }
        seen.push_back(key);
        std::int16_t v = 0;
        if (key == "type") {
            if (!named_value(kTypes, val, f.type, err, "type"))
                return false;
            has_type = true;
        } else if (key == "length" || key == "offset" || key == "count" || key == "elemsize" || key == "info1" ||
                   key == "info2") {
            if (!value16(val, v, err, key.c_str()))
                return false;
            if (key == "length") {
                f.length = v;
                has_length = true;
            }
            if (key == "offset") {
                f.offset = v;
                has_offset = true;
            }
            if (key == "count")
                f.count = v;
            if (key == "elemsize") {
                f.elemsize = v;
                has_elemsize = true;
            }
            if (key == "info1")
                f.info1 = v;
            if (key == "info2")
                f.info2 = v;
        } else if (key == "flags" || key == "unused") {
            // These two are single bytes in the field record, so they have a narrower range than
            // the 16-bit attributes and do not go through value16.
            auto n = integer(val);
            if (!n || *n < 0 || *n > 255) {
                err = key + " must be a number from 0 to 255, not '" + val + "'";
                return false;
            }
            (key == "flags" ? f.flags : f.unused) = static_cast<std::uint8_t>(*n);
        } else {
            err = "unknown field attribute '" + key +
                  "' (type, length, offset, count, elemsize, flags, info1, info2, unused)";
            return false;
        }
    }
    if (!has_type || !has_length) {
        err = "field " + f.name + " needs type= and length=";
        return false;
    }
    // Worked out after the loop, since the attributes come in any order. Without offset= a field
    // follows directly on the one before it: after a field with offset 10 and length 20 it starts
    // at 30. The first field keeps the default offset of Field.
    if (!has_offset && !d.fields.empty())
        f.offset = static_cast<std::int16_t>(d.fields.back().offset + d.fields.back().length);
    // Without elemsize= an array shares its length out evenly, so length=40 count=4 gives elements
    // of 10 bytes. With a count of 1 or less the single element is the whole field; the test also
    // keeps a count of 0 away from the division.
    if (!has_elemsize)
        f.elemsize = f.count > 1 ? static_cast<std::int16_t>(f.length / f.count) : f.length;
    // The header stores the number of fields in a signed 16-bit word, and decode refuses a
    // negative one. Key parts hold field numbers in the same width, so the last possible number is
    // 32767.
    if (d.fields.size() >= 32767) {
        err = "too many fields";
        return false;
    }
    d.fields.push_back(f);
    return true;
}

// Resolves the key lines once every field is known.
bool resolve_keys(const std::vector<KeyLine>& keys, Dict& d, std::string& err) {
    // Turns the parts of each key into field numbers. parse has sized d.keys and d.key_lines
    // before the call and has made sure that keys is no longer than they are, so the index k needs
    // no test here.
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const KeyLine& kl = keys[k];
        // A number skipped between two key lines, such as key 1 when only 0 and 2 are given, keeps
        // the zeros that parse set.
        if (kl.line == 0)
            continue;
        // Starts as all zeros, so parts that the line does not give stay 0. The index j stays
        // below 8 because parse refuses a key line with more parts.
        KeyParts parts{};
        for (std::size_t j = 0; j < kl.parts.size(); ++j) {
            const Word& w = kl.parts[j];
            std::int16_t num = 0;
            // A bare number is a field number and anything quoted is a name, so a field called 12
            // can still be reached by writing "12" in quotes. The number is not compared with the
            // fields here; check does that.
            if (!w.quoted && integer(w.text)) {
                if (!value16(w.text, num, err, "a field number")) {
                    err = line_prefix(kl.line) + err;
                    return false;
                }
            } else {
                // found holds the 1-based number of the match, which leaves 0 free to mean none so
                // far. The search goes on after a match, to catch a second field of the same name.
                int found = 0;
                for (std::size_t n = 0; n < d.fields.size(); ++n) {
                    if (d.fields[n].name != w.text)
                        continue;
                    if (found != 0) {
                        err = line_prefix(kl.line) + "field name '" + w.text + "' is not unique; give its number";
                        return false;
                    }
                    found = static_cast<int>(n) + 1;
                }
                if (found == 0) {
                    err = line_prefix(kl.line) + "key " + std::to_string(k) + ": no field named '" + w.text + "'";
                    return false;
                }
                num = static_cast<std::int16_t>(found);
            }
            parts[j] = num;
        }
        d.keys[k] = parts;
        d.key_lines[k] = kl.line;
    }
    return true;
}

// Whether a field name can stand bare in a key line: a plain word that no
// other field shares and that does not read as a number.
bool bare_name_ok(const Dict& d, const std::string& name) {
    // resolve_keys would take a bare name such as 12 for field number 12, so a name that reads as
    // a number may not stand bare in a key line.
    if (name.empty() || integer(name))
        return false;
    for (char c : name)
        if (!is_bare_char(static_cast<unsigned char>(c)))
            return false;
    int n = 0;
    for (const Field& f : d.fields)
        n += f.name == name;
    return n == 1;
}

// Gives the name in a form that split_line reads back to the same bytes. Quotes and backslashes
// get a backslash, and bytes outside printable ASCII become \x and two digits: the byte 0x81 is
// written as \x81. An empty name becomes "".
std::string quote_name(const std::string& name) {
    bool bare = !name.empty();
    for (char c : name)
        bare = bare && is_bare_char(static_cast<unsigned char>(c));
    if (bare)
        return name;
    std::string q = "\"";
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            q += '\\';
            q += c;
        } else if (u < 0x20 || u >= 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            q += hex;
        } else {
            q += c;
        }
    }
    return q + "\"";
}

// Key 0 alone does not call for an index file: it takes either the indexed organisation or an
// nkeys above 0.
bool has_index(const Dict& d) { return d.org == 5 || d.nkeys > 0; }

}   // namespace

namespace {

// The header record: the 20 bytes of values, then the extra bytes.
std::vector<unsigned char> header_bytes(const Dict& d) {
    // Zero-filled before the values go in, so that a byte of the header which no value covers is
    // 0. The number of fields comes from d.fields itself, and there is no separate count to keep
    // in step with it.
    std::vector<unsigned char> h(kDbHeaderUsed + d.header_extra.size(), 0);
    put_le32(&h[kDbHdrNrecs], static_cast<std::uint32_t>(d.nrecs));
    put_le16(&h[kDbHdrReclen], static_cast<std::uint16_t>(d.reclen));
    put_le16(&h[kDbHdrDataoff], static_cast<std::uint16_t>(d.dataoff));
    put_le16(&h[kDbHdrOrg], static_cast<std::uint16_t>(d.org));
    put_le16(&h[kDbHdrHashfn], static_cast<std::uint16_t>(d.hashfn));
    put_le16(&h[kDbHdrProbe], static_cast<std::uint16_t>(d.probe));
    put_le16(&h[kDbHdrNkeys], static_cast<std::uint16_t>(d.nkeys));
    put_le16(&h[kDbHdrNfields], static_cast<std::uint16_t>(d.fields.size()));
    put_le16(&h[kDbHdrFlags], static_cast<std::uint16_t>(d.flags));
    std::copy(d.header_extra.begin(), d.header_extra.end(), h.begin() + kDbHeaderUsed);
    return h;
}

}   // namespace

// Lays the dictionary out in the order decode reads it: the version word, the header block, one
// block per field, then the blocks of keys 0 to nkeys. It writes d as it stands and does not call
// check.
std::string encode(const Dict& d) {
    std::string out;
    put16(out, d.version);
    std::vector<unsigned char> header = header_bytes(d);
    put_block(out, header.data(), static_cast<int>(header.size()), stored_header_length(d));
    for (const Field& f : d.fields) {
        unsigned char r[kDbFieldRecSize] = {};
        // A name of the full size fills its place with no NUL after it. A shorter one is followed
        // by the zeros of r, which decode insists on.
        std::memcpy(r, f.name.data(), std::min<std::size_t>(f.name.size(), kDbFldNameSize));
        put_le16(r + kDbFldInfo1, static_cast<std::uint16_t>(f.info1));
        put_le16(r + kDbFldType, static_cast<std::uint16_t>(f.type));
        put_le16(r + kDbFldLength, static_cast<std::uint16_t>(f.length));
        put_le16(r + kDbFldOffset, static_cast<std::uint16_t>(f.offset));
        put_le16(r + kDbFldCount, static_cast<std::uint16_t>(f.count));
        put_le16(r + kDbFldElemsize, static_cast<std::uint16_t>(f.elemsize));
        r[kDbFldFlags] = f.flags;
        r[kDbFldUnused] = f.unused;
        put_le16(r + kDbFldInfo2, static_cast<std::uint16_t>(f.info2));
        put_block(out, r, kDbFieldRecSize, d.field_block);
    }
    // Keys run from 0 to nkeys inclusive, so nkeys = 2 writes three blocks and a negative nkeys
    // none. A key that d.keys does not hold is written as zeros.
    for (int k = 0; k <= d.nkeys; ++k) {
        unsigned char r[kDbKeyRecSize] = {};
        if (static_cast<std::size_t>(k) < d.keys.size())
            for (int j = 0; j < 8; ++j)
                put_le16(r + 2 * j, static_cast<std::uint16_t>(d.keys[k][j]));
        put_block(out, r, kDbKeyRecSize, d.key_block);
    }
    return out;
}

bool decode(std::string_view bytes, Dict& d, std::string& err) {
    // d is emptied first and filled as the bytes are read, so after a failure it holds only what
    // came before the fault.
    d = Dict{};
    Bytes in{bytes};
    unsigned version, lh;
    const unsigned char* p;
    if (!in.word(version) || !in.word(lh) || !in.take(lh, p)) {
        err = "the dictionary ends inside its header";
        return false;
    }
    d.version = static_cast<std::uint16_t>(version);
    unsigned char h[kDbHeaderUsed] = {};
    // A header may be shorter or longer than the 20 bytes used. The values that a short one lacks
    // read as 0 from the cleared h, and what a long one has beyond them is kept in header_extra,
    // so that encode can write it again.
    std::memcpy(h, p, lh < kDbHeaderUsed ? lh : kDbHeaderUsed);
    if (lh > kDbHeaderUsed)
        d.header_extra.assign(p + kDbHeaderUsed, p + lh);
    // Recorded only for a short header, since a longer one is already described by its extra
    // bytes. Without it, encode would write the full 20 bytes where, say, 18 were stored.
    if (lh < kDbHeaderUsed)
        d.header_length = static_cast<int>(lh);
    d.nrecs = get_le32s(h + kDbHdrNrecs);
    d.reclen = get_le16s(h + kDbHdrReclen);
    d.dataoff = get_le16s(h + kDbHdrDataoff);
    d.org = get_le16s(h + kDbHdrOrg);
    d.hashfn = get_le16s(h + kDbHdrHashfn);
    d.probe = get_le16s(h + kDbHdrProbe);
    d.nkeys = get_le16s(h + kDbHdrNkeys);
    int nfields = get_le16s(h + kDbHdrNfields);
    d.flags = get_le16s(h + kDbHdrFlags);
    if (nfields < 0) {
        err = "the header gives a negative number of fields (" + std::to_string(nfields) + ")";
        return false;
    }
    for (int n = 1; n <= nfields; ++n) {
        if (!in.block("field", n, kDbFieldRecSize, p, err))
            return false;
        Field f;
        // The search stops at the size of the name field, because a name that fills it has no NUL
        // to end it.
        std::size_t nl = strnlen(reinterpret_cast<const char*>(p), kDbFldNameSize);
        for (std::size_t i = nl; i < kDbFldNameSize; ++i) {
            // Field::name has no place for bytes after the NUL and encode would write zeros there,
            // so such a dictionary is refused rather than changed without notice.
            if (p[i] != 0) {
                err = "field " + std::to_string(n) + ": bytes after the end of its name";
                return false;
            }
        }
        f.name.assign(reinterpret_cast<const char*>(p), nl);
        f.info1 = get_le16s(p + kDbFldInfo1);
        f.type = get_le16s(p + kDbFldType);
        f.length = get_le16s(p + kDbFldLength);
        f.offset = get_le16s(p + kDbFldOffset);
        f.count = get_le16s(p + kDbFldCount);
        f.elemsize = get_le16s(p + kDbFldElemsize);
        f.flags = p[kDbFldFlags];
        f.unused = p[kDbFldUnused];
        f.info2 = get_le16s(p + kDbFldInfo2);
        d.fields.push_back(f);
    }
    for (int k = 0; k <= d.nkeys; ++k) {
        if (!in.block("key", k, kDbKeyRecSize, p, err))
            return false;
        KeyParts parts;
        for (int j = 0; j < 8; ++j)
            parts[j] = get_le16s(p + 2 * j);
        d.keys.push_back(parts);
        // A key from a dictionary file has no line in a schema text; 0 makes the messages of check
        // leave the prefix out.
        d.key_lines.push_back(0);
    }
    if (in.pos != bytes.size()) {
        err = std::to_string(bytes.size() - in.pos) + " bytes follow the last key";
        return false;
    }
    return true;
}

// Goes through the text line by line and keeps the key lines aside. The defaults and tests that
// depend on the whole text come after the loop, and the keys are resolved last, when all fields
// are known.
bool parse(std::string_view text, Dict& d, std::string& err) {
    d = Dict{};
    std::vector<KeyLine> keys;
    std::vector<std::string> seen;
    bool has_nkeys = false, has_reclen = false;
    int line = 0;
    std::vector<Word> words;
    // Captures line by reference, so a message names the line that is current when it is called.
    // The code after the loop sets line itself to choose the place to report.
    auto fail = [&](const std::string& what) {
        err = line_prefix(line) + what;
        return false;
    };
    while (!text.empty()) {
        ++line;
        std::size_t nl = text.find('\n');
        std::string_view l = text.substr(0, nl);
        // The last line may lack its newline; text then becomes empty and the loop ends. A final
        // newline does not give an extra empty line.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        std::string what;
        if (!split_line(l, words, what))
            return fail(what);
        if (words.empty())
            continue;
        const std::string& dir = words[0].text;
        if (dir == "field") {
            if (!parse_field(words, d, line, what))
                return fail(what);
            continue;
        }
        if (dir == "key") {
            auto k = words.size() >= 2 ? integer(words[1].text) : std::nullopt;
            if (!k || *k < 0 || *k > kDbMaxKey)
                return fail("key needs its number, 0 to 126");
            // Ten words are the word key, its number and eight parts.
            if (words.size() > 10)
                return fail("a key has at most 8 parts");
            if (keys.size() <= static_cast<std::size_t>(*k))
                keys.resize(*k + 1);
            if (keys[*k].line != 0)
                return fail("key " + std::to_string(*k) + " given twice (first on line " +
                            std::to_string(keys[*k].line) + ")");
            keys[*k].line = line;
            keys[*k].parts.assign(words.begin() + 2, words.end());
            continue;
        }
        if (dir == "header-extra") {
            if (!parse_hex_bytes(words, d.header_extra, what))
                return fail(what);
            continue;
        }
        // Only the single-value words get this far. The field, key and header-extra lines have
        // gone back to the top of the loop, as they may be repeated.
        for (const auto& s : seen)
            if (s == dir)
                return fail(dir + " given twice");
        seen.push_back(dir);
        if (words.size() != 2)
            return fail(dir + " takes one value");
        const std::string& v = words[1].text;
        bool ok = true;
        if (dir == "version") {
            d.lines.version = line;
            std::int16_t x;
            ok = value16(v, x, what, "version");
            d.version = static_cast<std::uint16_t>(x);
        } else if (dir == "nrecs") {
            d.lines.nrecs = line;
            auto n = integer(v);
            ok = n && *n >= INT32_MIN && *n <= INT32_MAX;
            if (ok)
                d.nrecs = static_cast<std::int32_t>(*n);
            else
                what = "nrecs must be a 32-bit number, not '" + v + "'";
        } else if (dir == "reclen") {
            ok = value16(v, d.reclen, what, "reclen");
            has_reclen = true;
            d.lines.reclen = line;
        } else if (dir == "dataoff") {
            ok = value16(v, d.dataoff, what, "dataoff");
            d.lines.dataoff = line;
        } else if (dir == "org") {
            ok = named_value(kOrgs, v, d.org, what, "org");
            d.lines.org = line;
        } else if (dir == "hashfn") {
            ok = value16(v, d.hashfn, what, "hashfn");
        } else if (dir == "probe") {
            ok = named_value(kProbes, v, d.probe, what, "probe");
        } else if (dir == "flags") {
            ok = value16(v, d.flags, what, "flags");
            d.lines.flags = line;
        } else if (dir == "nkeys") {
            ok = value16(v, d.nkeys, what, "nkeys");
            has_nkeys = true;
            d.lines.nkeys = line;
        } else if (dir == "header-length") {
            d.lines.header_length = line;
            auto n = integer(v);
            ok = n && *n >= 1 && *n <= 65535;
            if (ok)
                d.header_length = static_cast<int>(*n);
            else
                what = "header-length must be a number from 1 to 65535, not '" + v + "'";
        } else {
            return fail("unknown word '" + dir +
                        "' (version, reclen, dataoff, org, nrecs, hashfn, probe, flags, nkeys, header-length, "
                        "header-extra, field, key)");
        }
        if (!ok)
            return fail(what);
    }
    // From here on the fault may lie with the text as a whole, so messages carry no line unless
    // one is set again below.
    line = 0;
    if (!has_reclen)
        return fail("reclen is missing");
    // nkeys is the highest key number and not the number of keys: keys 0, 1 and 2 give 2. Without
    // key lines it is 0, which still means one key, key 0, made of zeros.
    if (!has_nkeys)
        d.nkeys = keys.empty() ? 0 : static_cast<std::int16_t>(keys.size() - 1);
    // A given nkeys must reach the highest key line. With nkeys 1 and a line for key 2, keys has 3
    // entries against 2 allowed. This also keeps resolve_keys within d.keys.
    if (!keys.empty() && static_cast<long>(keys.size()) > d.nkeys + 1L) {
        line = keys.back().line;
        return fail("key " + std::to_string(keys.size() - 1) + " lies beyond nkeys " + std::to_string(d.nkeys));
    }
    if (d.header_length >= 0 && d.header_length < kDbHeaderUsed) {
        line = d.lines.header_length;
        if (!d.header_extra.empty())
            return fail("header-extra needs a header-length of 20 or more");
        // What is not stored reads as 0, so it must be 0.
        std::vector<unsigned char> h = header_bytes(d);
        for (std::size_t i = static_cast<std::size_t>(d.header_length); i < kDbHeaderUsed; ++i)
            if (h[i] != 0)
                return fail("header-length " + std::to_string(d.header_length) +
                            " leaves out header values that are not 0");
    }
    // A negative nkeys must not reach the conversion to an unsigned size, so it gives no keys at
    // all; check reports it later.
    std::size_t nkeys = d.nkeys >= 0 ? static_cast<std::size_t>(d.nkeys) + 1 : 0;
    d.keys.assign(nkeys, KeyParts{});
    d.key_lines.assign(nkeys, 0);
    // Not passed through fail, since resolve_keys has already put the key's own line before its
    // message.
    return resolve_keys(keys, d, err);
}

// Writes the schema text that parse reads, with offset, count and elemsize spelled out for every
// field, so that reading it back does not depend on parse's defaults.
std::string format(const Dict& d) {
    std::string out = "# toldb schema\n";
    auto line = [&out](const std::string& word, const std::string& value) { out += word + " " + value + "\n"; };
    if (d.version != 2)
        line("version", std::to_string(d.version));
    line("reclen", std::to_string(d.reclen));
    line("dataoff", std::to_string(d.dataoff));
    line("org", value_text(kOrgs, d.org));
    line("nrecs", std::to_string(d.nrecs));
    line("hashfn", std::to_string(d.hashfn));
    line("probe", value_text(kProbes, d.probe));
    line("flags", std::to_string(d.flags));
    line("nkeys", std::to_string(d.nkeys));
    if (d.header_length >= 0)
        line("header-length", std::to_string(d.header_length));
    // Sixteen bytes to a line; parse joins the lines again in order, so 20 extra bytes become a
    // line of 16 and one of 4.
    for (std::size_t i = 0; i < d.header_extra.size(); i += 16) {
        out += "header-extra";
        for (std::size_t j = i; j < i + 16 && j < d.header_extra.size(); ++j) {
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02x", d.header_extra[j]);
            out += hex;
        }
        out += "\n";
    }
    for (const Field& f : d.fields) {
        out += "field " + quote_name(f.name) + " type=" + value_text(kTypes, f.type) +
               " length=" + std::to_string(f.length) + " offset=" + std::to_string(f.offset) +
               " count=" + std::to_string(f.count) + " elemsize=" + std::to_string(f.elemsize) +
               " flags=" + std::to_string(f.flags) + " info1=" + std::to_string(f.info1) +
               " info2=" + std::to_string(f.info2);
        if (f.unused != 0)
            out += " unused=" + std::to_string(f.unused);
        out += "\n";
    }
    for (std::size_t k = 0; k < d.keys.size(); ++k) {
        // Finds the last part that is not 0 and leaves out only the zeros after it. The parts 3,
        // 0, 5 and then zeros give last = 2 and print as "3 0 5", while a key of zeros prints its
        // number alone.
        int last = 7;
        while (last >= 0 && d.keys[k][last] == 0)
            --last;
        out += "key " + std::to_string(k);
        for (int j = 0; j <= last; ++j) {
            int n = d.keys[k][j];
            // A part is shown by name only where resolve_keys would lead that name back to the
            // same field; otherwise its number is printed. The range test comes first, as it
            // guards the index n - 1.
            bool named =
                n >= 1 && static_cast<std::size_t>(n) <= d.fields.size() && bare_name_ok(d, d.fields[n - 1].name);
            out += " " + (named ? d.fields[n - 1].name : std::to_string(n));
        }
        out += "\n";
    }
    return out;
}

// Stops at the first rule that d breaks. The later tests lean on the earlier ones: the data area
// worked out below is not negative because dataoff was found to lie within reclen.
bool check(const Dict& d, std::string& err) {
    auto fail = [&err](int line, const std::string& what) {
        err = line_prefix(line) + what;
        return false;
    };
    const Dict::Lines& at = d.lines;
    if (d.version != 2)
        return fail(at.version, "version must be 2");
    if (d.reclen <= 0)
        return fail(at.reclen, "reclen must be from 1 to 32767");
    // Byte 0 of every record is its status: the caller's data after it.
    if (d.dataoff < 1 || d.dataoff > d.reclen)
        return fail(at.dataoff, "dataoff must lie from 1 to reclen (byte 0 of a record is its status)");
    if (d.org != kOrgSequential && d.org != kOrgHashed && d.org != kOrgIndexed)
        return fail(at.org, "org must be sequential (1), hashed (3) or indexed (5)");
    if (d.nkeys < 0 || d.nkeys > kDbMaxKey)
        return fail(at.nkeys, "nkeys must be from 0 to 126");
    // When the text has no nrecs line there is no line of its own to name, so the message points
    // at the org line that makes nrecs necessary.
    if (d.org == 3 && d.nrecs < 1)
        return fail(at.nrecs != 0 ? at.nrecs : at.org, "a hashed file needs nrecs of 1 or more");
    if ((d.flags & 1) != 0 && d.org != 3 && d.dataoff + 4 > d.reclen)
        return fail(at.flags, "with flags bit 0, a record needs 4 bytes at dataoff for the free-record chain");
    // Field offsets count from dataoff and not from the start of the record. With reclen 100 and
    // dataoff 1 the area is 99 bytes, and a field of length 20 may start at 79 at the latest.
    const long area = d.reclen - d.dataoff;
    for (std::size_t n = 0; n < d.fields.size(); ++n) {
        const Field& f = d.fields[n];
        std::string which = "field " + f.name + ": ";
        if (f.offset < 0 || f.length < 0 || static_cast<long>(f.offset) + f.length > area)
            return fail(f.line, which + "lies outside the record's data area (" + std::to_string(area) + " bytes)");
        // The elements are measured apart from length, since count times elemsize may reach
        // further than length does: offset 0, length 10, count 4 and elemsize 5 need 20 bytes. The
        // product is taken as long.
        if (f.count >= 1 &&
            (f.elemsize < 0 || static_cast<long>(f.offset) + f.count * static_cast<long>(f.elemsize) > area))
            return fail(f.line, which + "its elements lie outside the record's data area");
    }
    for (std::size_t k = 0; k < d.keys.size(); ++k) {
        int line = k < d.key_lines.size() ? d.key_lines[k] : 0;
        std::string which = "key " + std::to_string(k) + ": ";
        // Starts at 4 bytes for what goes with the key besides its fields; the message takes them
        // off again to show the length of the fields alone.
        int keylen = 4;
        // The first part below 1 ends the key, so what follows a 0 neither counts towards the
        // length nor has its field number tested.
        for (int j = 0; j < 8 && d.keys[k][j] >= 1; ++j) {
            int n = d.keys[k][j];
            if (static_cast<std::size_t>(n) > d.fields.size())
                return fail(line, which + "there is no field " + std::to_string(n));
            const Field& f = d.fields[n - 1];
            if (f.count > 1 && f.count * static_cast<long>(f.elemsize) > f.length)
                return fail(line, which + "the elements of field " + f.name + " do not fit its length");
            if (f.length < 1)
                break;
            keylen += f.length;
        }
        // Two entries of keylen + 4 bytes must fit in 506. Fields of 245 bytes give keylen 249 and
        // 2 * 253 = 506, which just fits; 246 bytes give 508 and are refused.
        if (506 < 2 * (keylen + 4))
            return fail(line, which + "too long for an index (" + std::to_string(keylen - 4) +
                                  " bytes; at most 245 fit two to an index block)");
    }
    return true;
}

bool create_files(const std::string& name, const Dict& d, std::string& err) {
    // All or nothing: each file is written under a temporary name beside its
    // place and renamed into place only when every one is written, so a
    // failure leaves an existing database as it was. The data file goes
    // first and the dictionary last, so no moment pairs old records with
    // the new dictionary.
    struct Target {
        std::string path, bytes, temp;
    };
    // The order of this list is the order of the renames below, so the data file must stay first
    // and the dictionary last.
    std::vector<Target> files;
    files.push_back({name, "", ""});
    // The index file starts as two blocks of zeros, and the data file above as an empty file.
    if (has_index(d))
        files.push_back({name + ".i", std::string(2 * kDbBlockSize, '\0'), ""});
    files.push_back({name + ".d", encode(d), ""});
    // Temporary names no longer than the final ones could need: the
    // directory of the target, then a short name of this process.
    auto temp_of = [](const std::string& path, std::size_t i) {
        // The directory ends at the last slash of either kind or, failing that, after a drive
        // letter: "C:ITEMS" gives "C:". The number i keeps the names apart, as the files of one
        // call share their directory.
        std::size_t cut = path.find_last_of("/\\");
        if (cut == std::string::npos)
            cut = path.size() >= 2 && path[1] == ':' ? 1 : std::string::npos;
        std::string dir = cut == std::string::npos ? "" : path.substr(0, cut + 1);
        return dir + "~toldb" + std::to_string(dos_process_id()) + "." + std::to_string(i);
    };
    // Removes only files that this call made and has not yet renamed: temp is set after a
    // successful open and cleared after the rename.
    auto drop_temps = [&files] {
        for (Target& t : files)
            if (!t.temp.empty())
                dos_unlink(t.temp);
    };
    for (Target& t : files) {
        if (dos_kind_refused(dos_name_check(t.path, kDosReplacedName))) {
            drop_temps();
            err = "cannot create " + t.path + ": not a regular file";
            return false;
        }
        const std::string temp = temp_of(t.path, static_cast<std::size_t>(&t - files.data()));
        // O_EXCL makes the open fail if a file of that name exists, and t.temp is still empty
        // then, so drop_temps leaves that other file alone.
        int fd = dos_open(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0) {
            // The message is built before drop_temps runs, because its calls may change errno.
            err = "cannot create " + t.path + ": " + std::strerror(errno);
            drop_temps();
            return false;
        }
        t.temp = temp;
        // Cleared so that a write which comes up short without setting an error can be told from
        // one that failed; the message is then "short write".
        errno = 0;
        ssize_t w = t.bytes.empty() ? 0 : dos_pwrite(fd, t.bytes.data(), t.bytes.size(), 0);
        int e = errno;
        // A failed close after a full write counts as a failed write, because the data may not
        // have reached the file. If the write itself failed, its own error is kept and not
        // replaced by that of the close.
        if (dos_close(fd) != 0 && w == static_cast<ssize_t>(t.bytes.size())) {
            w = -1;
            e = errno;
        }
        if (w != static_cast<ssize_t>(t.bytes.size())) {
            err = "cannot write " + t.path + ": " + (w < 0 || e != 0 ? std::strerror(e) : "short write");
            drop_temps();
            return false;
        }
    }
    for (Target& t : files) {
        if (dos_rename(t.temp, t.path) != 0) {
            err = "cannot create " + t.path + ": " + std::strerror(errno);
            drop_temps();
            return false;
        }
        t.temp.clear();
    }
    return true;
}

}   // namespace schema
