// The domain's user databases as tolstart uses them: the Name file (the
// database named by the domain) and the Pathway file TOLNPATH, both through
// dbcall, with one record each per user.
//
// Name-file record buffer (336 bytes; 16-bit numbers little-endian):
//   offset  size  content
//   0       2     user number, signed (key 0 orders by it)
//   2       1     'U'
//   3       1     0
//   4       1     'z'
//   5       1     0
//   6       10    domain, up to 9 characters, zero-filled   (key 3, part 1)
//   16      10    workgroup, the same way                    (key 3, part 2)
//   26      10    ID, upper case, the same way               (key 3, part 3)
//   36      16    the ID again, in a field of 15 characters
//   52      26    the user's name, in a field of 25 characters
//   78      7     each byte 1
//   85      3     0
//   88      1     1
//   89      7     0
//   96      1     1
//   97      239   0
//
// Pathway-file record buffer (320 bytes):
//   0       2     user number, as in the Name-file record
//   2       1     'P'
//   3       17    "TOLDATA\" + ID, zero-terminated: the user's data directory
//   20      300   0
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "setup/mailbox.h"

constexpr std::size_t kNameRecordSize = 336;
constexpr std::size_t kPathRecordSize = 320;

constexpr std::size_t kNameUserNo = 0;
constexpr std::size_t kNameKind = 2;
constexpr std::size_t kNameState = 4;
constexpr std::size_t kNameDomain = 6;
constexpr std::size_t kNameWorkgroup = kNameDomain + kNameWidth + 1;   // 16
constexpr std::size_t kNameId = kNameWorkgroup + kNameWidth + 1;       // 26
constexpr std::size_t kNameMailId = kNameId + kNameWidth + 1;          // 36
constexpr std::size_t kNameMailIdWidth = 15;
constexpr std::size_t kNameUserName = kNameMailId + kNameMailIdWidth + 1;   // 52
constexpr std::size_t kNameUserNameWidth = 25;
constexpr std::size_t kNameRights = kNameUserName + kNameUserNameWidth + 1;   // 78
constexpr std::size_t kNameRightsCount = 7;
constexpr std::size_t kNameFlag88 = 88;
constexpr std::size_t kNameFlag96 = 96;
static_assert(kNameFlag96 < kNameRecordSize);

constexpr std::size_t kPathUserNo = 0;
constexpr std::size_t kPathKind = 2;
constexpr std::size_t kPathDataDir = 3;
constexpr std::size_t kPathDataDirWidth = 16;   // "TOLDATA\" + 8 characters

constexpr std::size_t kIdWidth = 8;   // an ID as the operator enters it
constexpr std::size_t kUserNameWidth = 25;

constexpr int kFirstUserNumber = 100;
constexpr int kNameKeyUserNo = 0;
constexpr int kNameKeyDomainId = 3;

// Opens the Name file and the Pathway file in directory prefix `dir`. True
// with the next user number (100 for an empty Name file, else the last user
// number in key-0 order plus one); false when either cannot be opened, or
// the last user number cannot be read, after the message saying why (both
// files are then closed and freed). Ends the run with exit code 1 when
// memory is short.
//
// A write that a stopped process left under way (an add of a run, or a
// toldb load, delete or update: the journal says so) is dealt with first,
// under the Name file's write byte: when both databases check sound, a
// Name record a stopped add stored without its Pathway record gets that
// record and the run goes on; damage ends the run with exit code 2 and the
// line that names the repair (toldb reindex), which the next run then sees
// done.
bool open_user_files(const DomainNames& names, std::string_view dir, int& next_user);

// The DOS paths of the open user databases' files (data, dictionary, index,
// field list) and of their directory's lock file.
std::vector<std::string> user_file_names();

// True when the Name file holds a user with this domain, workgroup and ID.
bool id_in_use(const DomainNames& names, std::string_view id);

// Stores the new user's Name-file and Pathway-file records. Returns the
// status of the Name-file insert (0: stored); a failed insert is reported
// on standard output. path_stored: whether the Pathway record was stored.
int add_user(int user_number, std::string_view id, std::string_view name, const DomainNames& names,
             bool* path_stored = nullptr);

// How store_new_user ended.
enum class StoreResult {
    kStored,        // both records stored, or a failed insert reported (the
                    // user stays in the run's tables and the number is used)
    kIdInUse,       // another process stored the ID since it was typed
    kNoNumber,      // the next user number would pass 32767
    kNeedsRepair,   // a stopped run's add left damage: `why` says what to do
};

// Adds a user as one step under the Name file's write byte, so that two
// runs at once never store one number or one ID twice: an add another run
// left half done is dealt with first (see below), the ID is checked again,
// the number becomes the larger of next_user and the last stored number
// plus one, and both records are stored, with the add journal
// (access/journal.h) marking the add under way. next_user becomes the number
// used plus one. No lock is held when it returns.
StoreResult store_new_user(const DomainNames& names, std::string_view id, std::string_view name, int& next_user,
                           std::string& why);

// Highest user number a 16-bit number holds.
constexpr int kMaxUserNumber = 32767;
