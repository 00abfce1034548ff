// Internal: the drive table and DOS path resolution shared by dospath.cpp
// and platdos.cpp.
#pragma once

#include <string>
#include <vector>

namespace dosint {

struct Resolved {
    bool host = false;  // a host path passed through
    int drive = -1;     // 0 = A; -1 when unknown (unmapped letter: err set)
    std::string path;   // the host path
    unsigned err = 0;   // DOS error when the path cannot be resolved
};

// Resolves a DOS (or host) path. The drive's root is created first when it
// is the default per-user C: directory.
Resolved Resolve(const char* dosPath, bool creating);
// The host root of a drive (0 = A), empty when unmapped.
std::string Root(int drive);
int CurrentDrive();        // 0 = A, in step with the host's working directory
void SetCurrentDrive(int drive);
std::string DriveCwd(int drive);  // host directory
void SetDriveCwd(int drive, const std::string& host);
// Drive whose root holds the host path (longest match), -1 when none.
int DriveOf(const std::string& hostAbs);
// "\A\B" for a host directory below a drive's root ("\" at the root).
std::string DosDirOf(int drive, const std::string& hostAbs);
void Reset();
// A path given the host way: absolute, or holding / without a drive or a backslash.
bool IsHostPath(const char* path);
// Makes the default per-user C: directory exist; true when it is the
// default mapping (created or present).
void EnsureDefaultC(int drive);

}  // namespace dosint
