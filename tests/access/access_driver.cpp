// Test-only driver: carries out access layer commands read from standard
// input, one a line, and answers each with one line on standard output, so
// that a test can hold a database or a lock in a process of its own.
//
//   file DIR NAME     a new ItemFile (record buffer of 256 bytes)   -> ok
//   size N            record buffer of N bytes                      -> ok
//   rec TEXT          buffer zeroed, TEXT at its start              -> ok
//   show              the buffer up to its last non-zero byte, zero bytes as '|'
//   key K | pos P | mode M                                          -> ok
//   L [ARG]           dbcall(L, file, ARG)                          -> STATUS POSITION
//   holdwrite         takes the write byte and keeps it             -> RESULT
//   dropwrite         gives it back                                 -> RESULT
//   hold | release    dbcall_hold_write / dbcall_release_write      -> STATUS
// End of input ends the process without closing anything.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "access/dbcall.h"
#include "access/lock.h"

int main() {
    std::unique_ptr<ItemFile> f;
    std::vector<unsigned char> buf(256);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        std::string reply = "ok";
        if (word == "file") {
            std::string dir, name;
            in >> dir >> name;
            f = item_file_new(name, dir);
            f->record = buf;
        } else if (f == nullptr) {
            reply = "no file";
        } else if (word == "size") {
            std::size_t n = 0;
            in >> n;
            buf.assign(n, 0);
            f->record = buf;
        } else if (word == "rec") {
            std::string text = line.size() > 4 ? line.substr(4) : "";
            std::fill(buf.begin(), buf.end(), 0);
            std::memcpy(buf.data(), text.data(), std::min(text.size(), buf.size()));
        } else if (word == "show") {
            std::size_t end = buf.size();
            while (end > 0 && buf[end - 1] == 0)
                --end;
            reply.clear();
            for (std::size_t i = 0; i < end; ++i)
                reply += buf[i] == 0 ? '|' : static_cast<char>(buf[i]);
        } else if (word == "key") {
            in >> f->key;
        } else if (word == "pos") {
            in >> f->position;
        } else if (word == "mode") {
            in >> f->mode;
        } else if (word == "holdwrite") {
            reply = std::to_string(lock_write(*f));
        } else if (word == "dropwrite") {
            reply = std::to_string(unlock_write(*f));
        } else if (word == "hold") {
            reply = std::to_string(dbcall_hold_write(*f));
        } else if (word == "release") {
            reply = std::to_string(dbcall_release_write(*f));
        } else if (word.size() == 1) {
            int arg = 0;
            in >> arg;
            int st = dbcall(word[0], *f, arg);
            reply = std::to_string(st) + " " + std::to_string(f->position);
        } else {
            reply = "unknown";
        }
        std::cout << reply << std::endl;
    }
    std::_Exit(0);
}
