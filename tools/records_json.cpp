// Records as JSON objects (see records_json.h).
#include "tools/records_json.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>

#include "dos/dos.h"
#include "dos/le.h"

namespace recjson {

namespace {

enum class Kind { Text, Int, Real, Bytes };

Kind kind_of(int type) {
    switch (type) {
    case kTypeText:
    case kTypeChar:
    case kTypeString:
        return Kind::Text;
    case kTypeInt:
    case kTypeIntEven:
    case kTypeInt8:
    case kTypeInt9:
        return Kind::Int;
    case kTypeReal:
    case kTypeRealEven:
        return Kind::Real;
    default:
        return Kind::Bytes;
    }
}

// UTF-8 text to code page 437; false when a character has no code there
// or the text is not valid UTF-8.
bool to_cp437(const std::string& s, std::string& out) {
    static const std::map<std::string, char> high = [] {
        std::map<std::string, char> m;
        for (int c = 0x80; c < 0x100; ++c)
            m[dos_cp437_to_utf8(std::string(1, static_cast<char>(c)))] = static_cast<char>(c);
        return m;
    }();
    out.clear();
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(s[i++]);
            continue;
        }
        std::size_t n = c >= 0xE0 ? 3 : 2;
        auto it = high.find(s.substr(i, n));
        if (it == high.end())
            return false;
        out.push_back(it->second);
        i += n;
    }
    return true;
}

// The bytes an integer of width w holds, as the indexes compare it: 16
// bits at width 2, 32 bits (the first four bytes) at 4 and above, and the
// signed number of those bytes at 1 or 3.
int int_bytes(int w) { return w >= 4 ? 4 : w; }

bool element_from(Kind kind, const Value& v, unsigned char* p, int w, std::string& err) {
    if (v.is_null())
        return true;
    switch (kind) {
    case Kind::Text: {
        std::string bytes;
        if (!v.is_string()) {
            err = "not a text";
            return false;
        }
        if (!to_cp437(v.get_ref<const std::string&>(), bytes)) {
            err = "a character outside code page 437";
            return false;
        }
        if (bytes.find('\0') != std::string::npos) {
            err = "text holds a NUL";
            return false;
        }
        if (bytes.size() > static_cast<std::size_t>(w)) {
            err = "text longer than " + std::to_string(w) + " bytes";
            return false;
        }
        std::memcpy(p, bytes.data(), bytes.size());
        return true;
    }
    case Kind::Int: {
        if (!v.is_number_integer()) {
            err = "not an integer";
            return false;
        }
        if (w < 1) {
            err = "integer field of width " + std::to_string(w);
            return false;
        }
        const int n = int_bytes(w);
        std::int64_t lo = -(std::int64_t{1} << (8 * n - 1));
        std::int64_t hi = (std::int64_t{1} << (8 * n - 1)) - 1;
        bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= static_cast<std::uint64_t>(hi)
                                           : v.get<std::int64_t>() >= lo && v.get<std::int64_t>() <= hi;
        if (!fits) {
            err = "number out of range";
            return false;
        }
        auto u = static_cast<std::uint64_t>(v.get<std::int64_t>());
        for (int i = 0; i < n; ++i)
            p[i] = static_cast<unsigned char>(u >> (8 * i));
        return true;
    }
    case Kind::Real: {
        if (!v.is_number()) {
            err = "not a number";
            return false;
        }
        if (w < 1) {
            err = "real field of width " + std::to_string(w);
            return false;
        }
        double d = v.get<double>();
        if (w == 4) {
            if (std::fabs(d) > FLT_MAX) {
                err = "number out of range";
                return false;
            }
            float f = static_cast<float>(d);
            std::uint32_t bits;
            std::memcpy(&bits, &f, sizeof bits);
            put_le32(p, bits);
        } else {
            std::uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            const int n = std::min(w, 8);
            if (n < 8 && (bits & ((std::uint64_t{1} << (8 * (8 - n))) - 1)) != 0) {
                err = "number not exact in " + std::to_string(w) + " bytes";
                return false;
            }
            for (int i = 0; i < n; ++i)
                p[i] = static_cast<unsigned char>(bits >> (8 * (8 - n + i)));
        }
        return true;
    }
    case Kind::Bytes:
        break;
    }
    if (!v.is_array() || v.size() > static_cast<std::size_t>(w)) {
        err = "not an array of at most " + std::to_string(w) + " byte values";
        return false;
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_number_integer() || v[i].get<std::int64_t>() < 0 || v[i].get<std::int64_t>() > 255) {
            err = "not an array of byte values";
            return false;
        }
        p[i] = static_cast<unsigned char>(v[i].get<int>());
    }
    return true;
}

// Where a field's elements lie; false when they do not fit the data area
// (the engine refuses such dictionaries, so this is only a guard).
bool layout(const DbField& f, std::size_t size, int& n, int& w) {
    n = f.count > 1 ? f.count : 1;
    w = f.count > 1 ? f.elemsize : f.length;
    return f.offset >= 0 && w >= 0 &&
           static_cast<std::size_t>(f.offset) + static_cast<std::size_t>(n) * static_cast<std::size_t>(w) <= size;
}

// What the lines' values take at most: a 32-bit integer, a double as
// nlohmann-json writes it (24 characters, "-2.2250738585072014e-308"; the
// room its own serializer gives), the damaged mark after "_recno", and the
// bytes a text's 8-byte copies write past the end.
constexpr std::size_t kIntMost = 11;
constexpr std::size_t kRealMost = 64;
constexpr std::size_t kDamagedMark = 18;
constexpr std::size_t kCopySlack = 8;

// Each byte of a text as it stands in a JSON string: the character of code
// page 437 in UTF-8, escaped as nlohmann-json escapes it (\" \\ \n, \u0001
// ...). Taken from the library itself, one character at a time, which is
// how its serializer escapes a string.
struct Escaped {
    char text[7];
    unsigned char size;
};
static_assert(sizeof(Escaped) == kCopySlack);

const std::array<Escaped, 256>& escaped() {
    static const std::array<Escaped, 256> table = [] {
        std::array<Escaped, 256> t{};
        for (int c = 0; c < 256; ++c) {
            const std::string quoted = Json(dos_cp437_to_utf8(std::string(1, static_cast<char>(c)))).dump();
            Escaped& e = t[static_cast<std::size_t>(c)];
            e.size = static_cast<unsigned char>(quoted.size() - 2);   // 6 at most: \u001f
            std::memcpy(e.text, quoted.data() + 1, e.size);
        }
        return t;
    }();
    return table;
}

// One value of a field (or one element of an array field) at p, w bytes,
// written at `at`; returns its end.
char* put_element(char* at, Kind kind, const unsigned char* p, int w) {
    static constexpr char kNull[] = "null";
    switch (kind) {
    case Kind::Text: {
        const std::array<Escaped, 256>& table = escaped();
        *at++ = '"';
        // Whole entries are copied, a fixed 8 bytes each, and the end moved
        // by the entry's size: one store a byte.
        for (const unsigned char* end = p + w; p < end && *p != 0; ++p) {
            const Escaped& e = table[*p];
            std::memcpy(at, &e, sizeof e);
            at += e.size;
        }
        *at++ = '"';
        return at;
    }
    case Kind::Int: {
        if (w < 1)
            return std::copy_n(kNull, 4, at);
        const int n = int_bytes(w);
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        if ((v >> (8 * n - 1)) != 0)
            v |= ~std::uint64_t{0} << (8 * n);   // sign extension
        return std::to_chars(at, at + kIntMost, static_cast<std::int64_t>(v)).ptr;
    }
    case Kind::Real: {
        if (w < 1)
            return std::copy_n(kNull, 4, at);
        double d;
        if (w == 4) {
            float f;
            std::uint32_t bits = get_le32(p);
            std::memcpy(&f, &bits, sizeof f);
            d = f;
        } else {
            std::uint64_t bits = 0;
            const int n = std::min(w, 8);
            for (int i = 0; i < n; ++i)
                bits |= static_cast<std::uint64_t>(p[i]) << (8 * (8 - n + i));
            std::memcpy(&d, &bits, sizeof d);
        }
        if (!std::isfinite(d))
            return std::copy_n(kNull, 4, at);
        // The library's own formatting of a double, the one its dump()
        // uses: Grisu2's digits, which read back to the value but now and
        // then are not the shortest ones std::to_chars would choose.
        return nlohmann::detail::to_chars(at, at + kRealMost, d);
    }
    case Kind::Bytes:
        break;
    }
    *at++ = '[';
    for (int i = 0; i < w; ++i) {
        if (i > 0)
            *at++ = ',';
        at = std::to_chars(at, at + 3, p[i]).ptr;
    }
    *at++ = ']';
    return at;
}

// One field of the data area from its JSON value; false with the message
// ("field \"ID\": text longer than 10 bytes").
bool fill_field(const DbField& f, const Value& value, unsigned char* data, std::size_t size, std::string& err) {
    int n, w;
    if (!layout(f, size, n, w)) {
        err = "field \"" + field_name(f) + "\" lies outside the record";
        return false;
    }
    Kind kind = kind_of(f.type);
    unsigned char* p = data + f.offset;
    std::string why;
    bool ok = true;
    if (f.count > 1) {
        if (!value.is_null() && (!value.is_array() || value.size() > static_cast<std::size_t>(n))) {
            why = "not an array of at most " + std::to_string(n) + " elements";
            ok = false;
        }
        for (std::size_t e = 0; ok && !value.is_null() && e < value.size(); ++e)
            ok = element_from(kind, value[e], p + e * static_cast<std::size_t>(w), w, why);
    } else {
        ok = element_from(kind, value, p, w, why);
    }
    if (!ok)
        err = "field \"" + field_name(f) + "\": " + why;
    return ok;
}

}   // namespace

std::string field_name(const DbField& f) {
    return dos_cp437_to_utf8(std::string(f.name, strnlen(f.name, sizeof f.name)));
}

Writer::Writer(const DbDict& dict, std::size_t size) {
    std::unordered_map<std::string, std::size_t> member;
    std::vector<std::string> names{"_recno"};
    std::vector<int> fields{-1};
    member.emplace("_recno", 0);
    for (int i = 0; i < dict.nfields; ++i) {
        const std::string name = field_name(dict.fields[i]);
        auto [it, added] = member.emplace(name, names.size());
        if (added) {
            names.push_back(name);
            fields.push_back(i);
        } else {
            fields[it->second] = i;
        }
    }
    // Room for the widest value of each member: "-2147483648" for a
    // number, "\u001f" (or a character's three bytes of UTF-8) for each
    // byte of a text, "255," for each byte value.
    most_ = 2 + kDamagedMark + kCopySlack;   // "}\n"
    for (std::size_t m = 0; m < names.size(); ++m) {
        Member plan{(m > 0 ? "," : "{") + Json(names[m]).dump() + ':', fields[m], 0, 0, 1, 0, false};
        std::size_t value = kIntMost;
        if (plan.field >= 0) {
            const DbField& f = dict.fields[plan.field];
            if (!layout(f, size, plan.n, plan.w))
                continue;
            plan.type = f.type;
            plan.offset = f.offset;
            plan.array = f.count > 1;
            const auto w = static_cast<std::size_t>(plan.w);
            switch (kind_of(f.type)) {
            case Kind::Text:
                value = 2 + 6 * w;
                break;
            case Kind::Int:
                value = kIntMost;
                break;
            case Kind::Real:
                value = kRealMost;
                break;
            case Kind::Bytes:
                value = 2 + 4 * w;
                break;
            }
            if (plan.array)
                value = 2 + static_cast<std::size_t>(plan.n) * (value + 1);
        }
        most_ += plan.head.size() + value;
        members_.push_back(std::move(plan));
    }
}

char* Writer::put(char* at, const unsigned char* data, std::int32_t recno, int damaged) const {
    for (const Member& m : members_) {
        at = std::copy(m.head.begin(), m.head.end(), at);
        if (m.field < 0) {
            at = std::to_chars(at, at + kIntMost, recno).ptr;
            if (damaged >= 0) {
                static constexpr char kHex[] = "0123456789ABCDEF";
                at = std::copy_n(",\"_damaged\":\"0x", 15, at);
                *at++ = kHex[(damaged >> 4) & 15];
                *at++ = kHex[damaged & 15];
                *at++ = '"';
            }
            continue;
        }
        const Kind kind = kind_of(m.type);
        const unsigned char* p = data + m.offset;
        if (!m.array) {
            at = put_element(at, kind, p, m.w);
            continue;
        }
        *at++ = '[';
        for (int e = 0; e < m.n; ++e) {
            if (e > 0)
                *at++ = ',';
            at = put_element(at, kind, p + static_cast<std::size_t>(e) * static_cast<std::size_t>(m.w), m.w);
        }
        *at++ = ']';
    }
    *at++ = '}';
    *at++ = '\n';
    return at;
}

std::string Writer::line(const unsigned char* data, std::int32_t recno, int damaged) const {
    std::string out(most_, '\0');
    out.resize(static_cast<std::size_t>(put(out.data(), data, recno, damaged) - out.data()));
    return out;
}

Reader::Reader(const DbDict& dict) {
    for (int i = 0; i < dict.nfields; ++i)
        fields.emplace(field_name(dict.fields[i]), i);   // the first of a name stays
}

namespace {

// The parser's events of one line, gathered as ReadMembers.
class LineSax : public nlohmann::json_sax<Value> {
public:
    LineSax(const std::unordered_map<std::string, int>& fields, std::vector<ReadMember>& members,
            std::vector<int>& slot)
        : fields_(fields), members_(members), slot_(slot) {}
    bool object() const { return object_; }

    bool null() override { return kept(Value()); }
    bool boolean(bool v) override { return kept(Value(v)); }
    bool number_integer(number_integer_t v) override { return kept(Value(v)); }
    bool number_unsigned(number_unsigned_t v) override { return kept(Value(v)); }
    bool number_float(number_float_t v, const string_t&) override { return kept(Value(v)); }
    bool string(string_t& v) override { return kept(Value(std::move(v))); }
    bool binary(binary_t&) override { return kept(Value()); }
    bool start_object(std::size_t) override {
        if (level_++ == 0) {
            object_ = true;
            return true;
        }
        put(Value::object());
        ++skip_;   // what an object holds makes no difference
        return true;
    }
    bool end_object() override { return end(); }
    bool start_array(std::size_t) override {
        ++level_;
        Value* a = put(Value::array());
        if (a == nullptr)
            ++skip_;
        else
            stack_.push_back(a);
        return true;
    }
    bool end_array() override { return end(); }
    bool key(string_t& k) override {
        if (level_ != 1 || skip_ > 0)
            return true;
        target_ = nullptr;
        if (stopped_ || k == "_recno")
            return true;
        auto it = fields_.find(k);
        if (it == fields_.end()) {
            if (k != kDamagedMember) {
                members_.push_back({-1, k, Value()});
                stopped_ = true;
            }
            return true;
        }
        int& at = slot_[static_cast<std::size_t>(it->second)];
        if (at < 0) {
            at = static_cast<int>(members_.size());
            members_.push_back({it->second, {}, Value()});
        }
        target_ = &members_[static_cast<std::size_t>(at)].value;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Puts a value where the parser is; its place, or null when it is not kept.
    Value* put(Value v) {
        if (skip_ > 0 || level_ == 0 || (level_ == 1 && !object_))
            return nullptr;   // inside what is not kept, or a top level that is no object
        if (!stack_.empty()) {
            stack_.back()->push_back(std::move(v));
            return &stack_.back()->back();
        }
        if (target_ == nullptr)
            return nullptr;
        *target_ = std::move(v);
        return target_;
    }
    // A scalar: the parse goes on whether or not it is kept.
    bool kept(Value v) {
        put(std::move(v));
        return true;
    }
    bool end() {
        --level_;
        if (skip_ > 0)
            --skip_;
        else if (!stack_.empty())
            stack_.pop_back();
        return true;
    }

    const std::unordered_map<std::string, int>& fields_;
    std::vector<ReadMember>& members_;
    std::vector<int>& slot_;
    std::vector<Value*> stack_;   // the arrays being filled, innermost last
    Value* target_ = nullptr;     // the member whose value comes next, null: not kept
    int level_ = 0;               // containers open
    int skip_ = 0;                // of them, those not kept
    bool object_ = false;
    bool stopped_ = false;   // an unknown name has come
};

}   // namespace

bool Reader::fill(const DbDict& dict, const std::string& line, unsigned char* data, std::size_t size,
                  std::string& err) const {
    // Read through the parser's events, not a parsed object: no object of
    // names is built, and nothing for the members no field takes.
    std::vector<ReadMember>& members = scratch_members;
    std::vector<int>& slot = scratch_slot;
    members.clear();
    slot.assign(static_cast<std::size_t>(dict.nfields > 0 ? dict.nfields : 0), -1);
    LineSax sax(fields, members, slot);
    if (!Value::sax_parse(line, &sax)) {
        err = "bad JSON";
        return false;
    }
    if (!sax.object()) {
        err = "not a JSON object";
        return false;
    }
    for (const ReadMember& m : members) {
        if (m.field < 0) {
            err = "unknown field \"" + m.name + "\"";
            return false;
        }
        if (!fill_field(dict.fields[m.field], m.value, data, size, err))
            return false;
    }
    return true;
}

bool field_from_text(const DbField& f, const std::string& text, unsigned char* data, std::size_t size,
                     std::string& err) {
    int n, w;
    if (layout(f, size, n, w))
        std::fill(data + f.offset, data + f.offset + static_cast<std::size_t>(n) * static_cast<std::size_t>(w), 0);
    if (f.count <= 1 && kind_of(f.type) == Kind::Text)
        return fill_field(f, Value(text), data, size, err);
    // Text that is no JSON is taken as a string, so that the message is the
    // field type's ("not an integer").
    Value v = Value::parse(text, nullptr, false);
    return fill_field(f, v.is_discarded() ? Value(text) : v, data, size, err);
}

bool table_field(const DbField& f) { return f.count <= 1 && kind_of(f.type) != Kind::Bytes && f.length >= 1; }

bool numeric_field(const DbField& f) { return kind_of(f.type) == Kind::Int || kind_of(f.type) == Kind::Real; }

int cell_width(const DbField& f) {
    switch (kind_of(f.type)) {
    case Kind::Text:
        return f.length;
    case Kind::Int: {
        static constexpr int kDigits[] = {0, 4, 6, 8, 11};   // "-128", "-32768", "-8388608", "-2147483648"
        return kDigits[int_bytes(f.length)];
    }
    case Kind::Real:
        return 24;   // "-2.2250738585072014e-308"
    case Kind::Bytes:
        break;
    }
    return 0;
}

std::string cell(const DbField& f, const unsigned char* data, std::size_t size, bool as_json) {
    int n, w;
    if (!layout(f, size, n, w))
        return "";
    const unsigned char* p = data + f.offset;
    if (kind_of(f.type) == Kind::Text) {
        std::string bytes(reinterpret_cast<const char*>(p),
                          strnlen(reinterpret_cast<const char*>(p), static_cast<std::size_t>(w)));
        for (char& c : bytes)
            if (!as_json && (static_cast<unsigned char>(c) < 0x20 || c == 0x7F))
                c = '?';
        return dos_cp437_to_utf8(bytes);
    }
    char text[kRealMost];
    const std::string_view v(text, static_cast<std::size_t>(put_element(text, kind_of(f.type), p, w) - text));
    return v == "null" ? "" : std::string(v);
}

}   // namespace recjson
