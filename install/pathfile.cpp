// The system path file.
#include "install/pathfile.h"

#include "dos/dos.h"
#include "params/paths.h"

int write_path_file(std::string_view dest, std::string& mail_dir, bool loud) {
    std::string net;
    if (!get_netpath(dest, net)) {
        net.clear();
        if (loud)
            dos_out("CANNOT set system path\n");
    }
    // A destination without a drive letter means the current drive; line 2
    // then takes the same form as for a drive named explicitly.
    std::string spec(dest);
    if (spec.size() < 2 || spec[1] != ':')
        spec = std::string(1, current_drive_letter()) + ":";
    std::string dir;
    if (!get_current_dir(spec, dir) && loud)
        dos_out("CANNOT set directory path\n");

    mail_dir += "TOLPATH.SYS";
    // A regular file only: a FIFO would hold the program, a device keep nothing.
    DosTextPtr file = dos_topen_file(mail_dir, "w");
    if (!file) {
        dos_out("CANNOT open path file\n");
        return -1;
    }
    // Every write and the close are checked: a full disk must not leave an
    // empty or partial path file behind a success.
    bool ok = dos_tputs(*file, net.empty() ? std::string_view("CANNOT set system path") : net) == 0;
    ok = dos_tputs(*file, "\n") == 0 && ok;
    std::string_view line2 = dir;
    if (dir.empty())
        line2 = "CANNOT set directory path";
    else if (dir.size() > 3)
        line2.remove_prefix(2);
    ok = dos_tputs(*file, line2) == 0 && ok;
    ok = dos_tputs(*file, "\n") == 0 && ok;
    ok = dos_tclose(file) == 0 && ok;
    if (!ok) {
        dos_unlink(mail_dir);
        dos_out("CANNOT open path file\n");
        return -1;
    }
    return 0;
}
