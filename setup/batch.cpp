#include "setup/batch.h"

#include "dos/dos.h"
#include "setup/run.h"
#include "setup/screens.h"

void write_driver_batch(const std::string& source_prefix, std::span<const NewUser> users,
                        std::span<const std::string> keep, std::string_view note) {
    show_screen(screen_path("TOLSTWRK.TXT", source_prefix));
    // Below the screen, which clears the terminal: it stays to be read.
    if (!note.empty())
        dos_out(note);
    check_stop();
    // A run stopped by a signal while writing leaves no batch file behind.
    switch (write_driver_batch_file(driver_batch_text(users), keep, stop_pending)) {
    case BatchWrite::kWritten:
        end_run(0);
    case BatchWrite::kCannotOpen:
        dos_out("UNABLE TO OPEN TOLSTDRV.BAT \n");
        end_run(9);
    case BatchWrite::kCannotWrite:
        check_stop();
        dos_out("UNABLE TO WRITE TOLSTDRV.BAT \n");
        end_run(9);
    }
    end_run(9);
}
