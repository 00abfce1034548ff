// The command-line face of Morphast: conversions for scripts and batches,
// through the same settings rules and pipeline as the interactive program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Exit statuses.
constexpr int CLI_OK = 0;
constexpr int CLI_FAILED = 1;
constexpr int CLI_USAGE = 2;

// With no arguments, or "vantor" first (the launcher started us), runs the
// interactive converter; programPath is argument zero.
int CliMain(const std::vector<std::string>& args, const char* programPath = nullptr);

// Names of the command line, exposed for tests. JPEG is a name the user may
// well give for an output; it has a code of its own so that it can be refused
// with a reason.
constexpr int16_t CLI_TYPE_JPEG = 100;
int16_t CliTypeFromName(const std::string& name);       // -1 when unknown
int16_t CliTypeFromExtension(const std::string& path);  // -1 when unknown
bool CliIsJpegName(const std::string& name);
int16_t CliColourFromName(const std::string& name);     // -1 when unknown
const char* CliFileTypeName(int16_t fileType);
