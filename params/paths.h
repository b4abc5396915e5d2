// File-name checks and path helpers on DOS path texts (drive letter and
// colon, "\" or "/" as separators).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "params/params.h"

// Letters, digits and !#$%&'()-@_^ (ASCII only).
bool is_name_char(char c);

// Check routine of file-specification entries: a value not ending in "\" or
// ":" is normalised with dir_with_slash. Accepts every value.
int check_file_spec(std::string& value, const param_entry& entry, ParamTable table);
// Check routine of file-name entries: refuses an empty value and any
// character that is not a name character (so also a name with extension).
int check_file_name(std::string& value, const param_entry& entry, ParamTable table);

// Whether the text starts with a drive: a ":" within the first six
// characters, and a first letter no further than the system's last drive.
bool is_drive_spec(std::string_view text);
bool is_directory(std::string_view path);
// Appends "\" to a directory's name (unless it ends with a separator); drops
// trailing full stops of other names. A missing directory gains nothing.
std::string& dir_with_slash(std::string& path);
std::string path_join(std::initializer_list<std::string_view> parts);

// 0 not found (or any failure), 1 a file, 2 a directory.
int file_kind(std::string_view path);
bool file_exists(std::string_view path);

char current_drive_letter();
// The system's last drive letter, 0 on failure.
char last_drive_letter();

// Network name of the redirection entry whose local name equals `drive` in
// upper case. An empty `drive` lists every entry and finds nothing.
bool get_netpath(std::string_view drive, std::string& out);
// "X:\DIR\" for a spec starting with "X:" (the root gives "X:\"); without a
// drive the current drive's directory without any prefix. 1, or 0 with `out`
// empty when the directory cannot be read.
int get_current_dir(std::string_view spec, std::string& out);

std::string& trim_left(std::string& text);
std::string& trim_right(std::string& text);
