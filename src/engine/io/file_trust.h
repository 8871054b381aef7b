// Opening the files that other processes, and other accounts, share with this one.
//
// The lock-table file with its companion, the TAF, the journal, the overflow files and the work
// files lie in folders other users may reach. A file this process writes must be the file it
// means: never a symbolic link planted in its place (O_NOFOLLOW), never a hard link to another
// file (one link only), never a file an outsider made (its owner is checked), and a file made
// here is made new (O_EXCL), never a truncation of somebody else's file.
//
// Who may have made a shared file (an "expected owner"):
//   - root, or this process's effective user;
//   - with FileTrust::shared, also the owner of the folder the file lies in, or any member of the
//     folder's group when the file carries that group and the folder is not writable by others
//     (in such a folder only its owner and its group can make files).
// A refused file leaves errno EPERM and a text that names the file, its owner and its mode.
//
// Mode of a new file: the caller passes the permission bits it wants (for example those of the
// database files, shared_mode_like); they are set with fchmod after the create, so the umask
// neither widens nor narrows them, and the file gets the group of its reference (the database
// files, or the folder) when this process may give it that group; when it may not, the group
// bits are dropped rather than given to another group.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

enum class FileTrust {
    own,     // root or this process's user only
    shared,  // also the folder's owner or a member of the folder's group
};

// "owned by alice:team, mode 0660".
std::string describe_owner(const struct stat& st);

// The folder part of path ("." for a bare name, "/" for a name right under the root).
std::string folder_of_path(const std::string& path);

// Whether st, of a file opened or examined without following a symbolic link at its last
// component, is a regular file with one link of an expected owner (folder: the stat of the
// folder it lies in, needed for FileTrust::shared). On refusal why says what is wrong.
bool file_is_trusted(const struct stat& st, const struct stat* folder, FileTrust trust,
                     std::string* why);

// Permission bits for a new file that holds copies of, or state about, a database whose file
// has the stat reference: the reference's group and other bits, with read and write for the
// owner. Without a reference: owner read and write only.
mode_t shared_mode_like(const struct stat* reference);

struct CreateSpec {
    mode_t mode = 0600;     // permission bits, set after the create
    gid_t group = -1;       // group to give the new file; (gid_t)-1 keeps the creator's
    bool create = false;    // make the file when it is missing
    bool truncate = false;  // empty an existing file (only one this process owns)
    // mode goes to open(2) and the umask applies, as for any new file (nothing to take the
    // bits from); group is not used.
    bool umask_applies = false;
};

// Opens path with O_NOFOLLOW | O_CLOEXEC and access (O_RDONLY, O_WRONLY or O_RDWR), checks the
// file (file_is_trusted), and returns the descriptor. A missing file is made with O_EXCL when
// spec.create is set; losing the race to another process that made it at the same moment opens
// that file as it is (checked; never truncated). truncate empties an existing file only when this
// process's user owns it. On failure -1 with errno set (EPERM for a refused file) and why filled
// with the cause (without the file name). created tells whether this call made the file.
int open_trusted(const char* path, int access, const CreateSpec& spec, FileTrust trust,
                 std::string* why, bool* created = nullptr);
