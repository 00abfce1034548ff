// Turns a DOS-style path (drive letter, backslashes, any letter case) into
// the host path to open. The image-file library opens every named file
// through this, so the DOS rules live in one place.
#pragma once

#include <string>

std::string PlatHostPath(const char* dosPath, bool creating);
