#include "setup/mailbox.h"

#include <fcntl.h>

#include "dos/dos.h"
#include "setup/setuptext.h"

namespace {
constexpr std::size_t kUnquotedMax = 254;
}

std::string_view mail_box_line(std::string_view content) {
    content = content.substr(0, kMailBoxLineMax);
    std::size_t end = content.find_first_of(std::string_view("\r\n\x1a\0", 4));
    return end == std::string_view::npos ? content : content.substr(0, end);
}

std::size_t next_field(std::string_view line, std::size_t pos, char* out, std::size_t width) {
    if (pos == std::string_view::npos || pos >= line.size()) {
        copy_field(out, "", width);
        return std::string_view::npos;
    }
    std::string_view value;
    std::size_t next = std::string_view::npos;
    if (line[pos] == '"') {
        std::size_t start = pos + 1;
        std::size_t q = start;
        for (; q < line.size(); ++q)
            if (line[q] == '"' && (q + 1 == line.size() || line[q + 1] == '|'))
                break;
        if (q < line.size()) {
            value = line.substr(start, q - start);
            if (q + 1 < line.size())
                next = q + 2;
        } else {
            value = line.substr(start);
        }
    } else {
        std::size_t bar = line.find('|', pos);
        value = line.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos);
        value = value.substr(0, kUnquotedMax);
        if (bar != std::string_view::npos)
            next = bar + 1;
    }
    copy_field(out, value, width);
    return next;
}

bool read_mail_box(std::string_view system_prefix, std::string& mail_path, std::string& alt_path, DomainNames& names) {
    mail_path.clear();
    alt_path.clear();
    names = DomainNames{};
    std::string path(system_prefix);
    path += "MAIL.BOX";
    // A FIFO or device in its place is refused, without waiting.
    int fd = dos_open_file(path, O_RDONLY);
    if (fd < 0)
        return false;
    char buf[kMailBoxLineMax];
    ssize_t n = dos_read(fd, buf, sizeof buf);
    dos_close(fd);
    if (n <= 0)
        return false;
    std::string_view line = mail_box_line(std::string_view(buf, static_cast<std::size_t>(n)));

    char mail[kMailPathWidth + 1];
    char alt[kMailPathWidth + 1];
    std::size_t pos = next_field(line, 0, mail, kMailPathWidth);
    pos = next_field(line, pos, alt, kMailPathWidth);
    pos = next_field(line, pos, names.domain, kNameWidth);
    next_field(line, pos, names.workgroup, kNameWidth);
    mail_path = mail;
    alt_path = alt;
    return names.workgroup[0] != '\0';
}
