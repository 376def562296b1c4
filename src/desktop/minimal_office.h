// The smallest Word, Excel and PowerPoint packages (Office Open XML) that office programs and
// the file viewer open: one line of text each ("New Document", one slide "New Presentation", a
// sheet "Sheet1" whose first row reads Column A, Column B, Column C). Each is built in memory
// and put in place as a new file (temporary sibling, then a rename that never replaces): an
// existing entry at the path is left alone (ErrorCode::Exists), and any failure leaves no file.
#pragma once

#include <string>
#include <vector>

#include "files/zip.h"
#include "util/error.h"

namespace solvaren::desktop {

// Appends one entry, compressed with Deflate when the package is written.
void writeZipFile(std::vector<files::ZipEntry>& zip, std::string name, std::string content);

// The packages' bytes, for a caller that puts them in place itself.
util::Result<std::string> minimalDocx();
util::Result<std::string> minimalXlsx();
util::Result<std::string> minimalPptx();
// The mode a new package gets, under the process's umask.
inline constexpr mode_t kNewOfficeFileMode = 0666;

util::Status createMinimalDocx(const std::string& path);
util::Status createMinimalXlsx(const std::string& path);
util::Status createMinimalPptx(const std::string& path);

}  // namespace solvaren::desktop
