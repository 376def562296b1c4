// How the window's stored files (project list, UI state, user info, lists, transcripts, canvases)
// are read and replaced without losing what is in them:
//  - a part that cannot be read (an entry of a list, a member of an object) is skipped with a
//    log line naming where it is and why, and the rest is used;
//  - before a file is replaced, a present file that does not read back whole (unreadable, not
//    JSON, the wrong kind of document, or with parts that were skipped) is kept: renamed aside as
//    "<name>.unreadable-<YYYYMMDD-HHMMSS>" (the clock's local time; a "-2", "-3"... when that name
//    is taken) and logged.
//    When it cannot be kept, the new file is not written.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"

namespace solvaren::desktop {

// The parts of one document that were skipped, each as "<where>: <why>".
using Skipped = std::vector<std::string>;

// Writes one log line per skipped part: "[desktop] <label>: skipped <part>".
void logSkipped(const std::string& label, const Skipped& skipped);

// Checks a parsed document: fails when it cannot be used at all (the wrong kind), otherwise
// lists the parts that would be skipped.
using DocumentCheck = std::function<util::Result<Skipped>(const util::Json&)>;

// Why the file at path would not read back whole; "" when it is missing or whole.
std::string whyNotWhole(const std::string& path, const DocumentCheck& check);
// The same for what reading a file gave (NotFound: missing).
std::string whyNotWhole(const util::Result<std::string>& data, const DocumentCheck& check);

// Renames the file aside (see above) and logs "[desktop] <path> cannot be read whole (<reason>);
// kept as <new path>". The new path, or the rename's error.
util::Result<std::string> keepAside(const std::string& path, const std::string& reason, const util::Clock& clock);

// keepAside of the entry name in the open folder dirFd (dirPath: its path, for the texts): the new
// name is taken in the same folder, never replacing anything.
util::Result<std::string> keepAsideAt(int dirFd, const std::string& dirPath, const std::string& name,
                                      const std::string& reason, const util::Clock& clock);

// Before path is replaced: keeps the present file when it does not read back whole.
util::Status keepAsideIfNotWhole(const std::string& path, const DocumentCheck& check, const util::Clock& clock);

}  // namespace solvaren::desktop
