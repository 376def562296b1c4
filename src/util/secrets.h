// The program's own private records, known by what they are on disk (device and inode), not by
// the name a caller used: config.yaml (the cloud key, also the window's saved key), memory.key,
// the console's input history and the audit trail folder with every file in it. A hard link to
// one of them, a link, a moved ~/.solvaren or a copy of the name elsewhere changes nothing: every
// file util's place and walk API opens is checked against these identities, and a walk never
// enters the audit folder.
//
// How they are known: each record lives in a folder the book holds open (~/.solvaren, its
// "audit", and the folder of any file registered), so a folder that is moved or renamed is still
// the folder held. The identities are read again from the held folders whenever one of them
// changed (its own device, inode or times), whenever a secret name that is a link leads elsewhere
// than it did (what it leads to was saved anew, or a folder on its way replaced), and at every
// registration; the default folders are looked up again by name when HOME changes or they
// appear. A file written anew (a new inode in place of the old) is therefore known at once,
// whichever process wrote it. A check looks at the held folders only for an entry whose status
// changed lately (linking or renaming an entry to a secret name changes it) or when the last look
// is more than a moment old, so a walk over an unchanged tree costs no look per file.
//
// The program's own readers and writers of these files name them and open them themselves; the
// identity rule holds for everything opened on behalf of a user or the model.
// Lock: one book per process behind a shared lock (checks share it; a refresh takes it whole).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace solvaren::util {

// A secret file at path (config.yaml elsewhere, a history file of another name): its folder is
// held and the entry of that name, with its temporaries (".<name>.tmp-…", "<name>.…"), is a
// secret whatever it is replaced by. Registering the same file again only refreshes the book.
void registerProgramSecret(const std::string& path);
// A folder every entry of which is a secret (the audit trail folder); the folder itself is
// refused as a walk's root or an opened folder, and a walk does not enter it.
void registerProgramSecretFolder(const std::string& path);

// Whether the entry with this status is one of the program's secret files (by device and inode).
bool isProgramSecret(const struct stat& st);
// Whether the folder with this status is a secret folder (by device and inode).
bool isProgramSecretFolder(const struct stat& st);
// Either of the two, by the entry's kind.
bool isProgramSecretEntry(const struct stat& st);

}  // namespace solvaren::util
