#include "setup/batch.h"

#include "dos/dos.h"
#include "setup/run.h"
#include "setup/screens.h"
#include "setup/textfile.h"

std::string echo_name(std::string_view name) {
    std::string out;
    for (char ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (ch == '<' || ch == '>' || ch == '|' || c < 0x20 || c == 0x7F)
            continue;
        if (ch == '%')
            out += '%';
        out += ch;
    }
    return out;
}

std::string driver_batch_text(std::span<const NewUser> users) {
    std::string text = "if not exist TOLDATA\\TOLMAIL\\MAILTOCO md toldata >nul\n";
    for (const NewUser& u : users) {
        text += "echo Creating Data for " + echo_name(u.name) + "\n";
        text += "md TOLDATA\\" + std::string(u.id) + "\n";
        text += "copy live\\*.* TOLDATA\\" + std::string(u.id) + " >nul\n";
    }
    text += "cls\n";
    text += "CD %1:\\\n";
    text += "%1:install3 %1 %2 %3 G\n";
    text += '\x1a';
    return text;
}

void write_driver_batch(const std::string& source_prefix, std::span<const NewUser> users,
                        std::span<const std::string> keep, std::string_view note) {
    show_screen(screen_path("TOLSTWRK.TXT", source_prefix));
    // Below the screen, which clears the terminal: it stays to be read.
    if (!note.empty())
        dos_out(note);
    check_stop();
    DosTextPtr f = create_text_write(kBatchName, keep);
    if (!f) {
        dos_out("UNABLE TO OPEN TOLSTDRV.BAT \n");
        end_run(9);
    }
    int put = dos_tputs(*f, driver_batch_text(users));
    int closed = dos_tclose(f);
    // A run stopped by a signal while writing leaves no batch file behind.
    if (put != 0 || closed != 0 || stop_pending()) {
        dos_unlink(kBatchName);
        check_stop();
        dos_out("UNABLE TO WRITE TOLSTDRV.BAT \n");
        end_run(9);
    }
    end_run(0);
}
