// Runs single services of the platform layer for process-level tests:
//   dos_probe key N      read N keys, print "K=<code>" for each
//   dos_probe mixed      read a text line from standard input, then a key
//   dos_probe prompt     write a prompt without a line end, read a line
//   dos_probe screen     clear, set the cursor, write text around it
//   dos_probe box        write code page 437 box characters
//   dos_probe lockhold FILE OFF LEN   lock, print the result, wait for a key
//   dos_probe trylock FILE OFF LEN    lock; the exit code is the result
//   dos_probe mapcut FILE ignored|blocked read|touch
//                        starts with SIGBUS ignored or blocked, maps FILE
//                        (two pages written), cuts it to one page, then reads
//                        past the cut by dos_map_read (exit 0 when it fails
//                        with EFAULT) or touches a page there directly
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dos/dos.h"

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    std::string cmd = argv[1];
    if (cmd == "key" && argc == 3) {
        int n = std::atoi(argv[2]);
        for (int i = 0; i < n; ++i)
            dos_printf("K=%d\n", dos_key_no_echo());
        return 0;
    }
    if (cmd == "mixed") {
        std::string line;
        bool got = dos_tgets(dos_tstdin(), line, 80);
        dos_printf("L=%d[%s]\n", got ? 1 : 0, line.c_str());
        dos_printf("K=%d\n", dos_key_no_echo());
        return 0;
    }
    if (cmd == "prompt") {
        dos_printf("ID? ");
        std::string line;
        bool got = dos_tgets(dos_tstdin(), line, 80);
        dos_printf("L=%d[%s]\n", got ? 1 : 0, line.c_str());
        return 0;
    }
    if (cmd == "screen") {
        dos_out("A");
        dos_scroll_window(0, 7, 0, 0, 24, 79);
        dos_set_cursor(2, 4);
        dos_out("B");
        return 0;
    }
    if (cmd == "box") {
        dos_out("\xC9\xCD\xBB\n");
        return 0;
    }
    if (cmd == "trylock" && argc == 5) {
        int fd = dos_open(argv[2], O_RDWR);
        if (fd < 0)
            return 200;
        return dos_lock(fd, static_cast<std::uint32_t>(std::atol(argv[3])),
                        static_cast<std::uint32_t>(std::atol(argv[4])));
    }
    if (cmd == "lockhold" && argc == 5) {
        int fd = dos_open(argv[2], O_RDWR);
        if (fd < 0)
            return 3;
        int r = dos_lock(fd, static_cast<std::uint32_t>(std::atol(argv[3])),
                         static_cast<std::uint32_t>(std::atol(argv[4])));
        dos_printf("R=%d\n", r);
        std::fflush(stdout);
        dos_key_no_echo();
        return 0;
    }
    if (cmd == "mapcut" && argc == 5) {
        std::string start = argv[3], how = argv[4];
        if (start == "ignored") {
            std::signal(SIGBUS, SIG_IGN);
        } else {
            sigset_t s;
            sigemptyset(&s);
            sigaddset(&s, SIGBUS);
            sigprocmask(SIG_BLOCK, &s, nullptr);
        }
        int fd = dos_open(argv[2], O_RDWR | O_CREAT | O_TRUNC);
        std::string pages(8192, 'x');
        if (fd < 0 || dos_pwrite(fd, pages.data(), pages.size(), 0) != 8192)
            return 3;
        const unsigned char* m = dos_map(fd, 1 << 16);
        if (m == nullptr || ::ftruncate(fd, 4096) != 0)
            return 4;
        char buf[8];
        if (how == "touch") {
            volatile const unsigned char* v = m;
            return v[5000] == 0 ? 5 : 6;
        }
        return dos_map_read(buf, m + 4096, 8) == -1 && errno == EFAULT ? 0 : 7;
    }
    return 2;
}
