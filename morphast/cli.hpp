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

struct IffFormat;

// Names of the command line, exposed for tests.
int16_t CliTypeFromName(const std::string& name);       // -1 when unknown
int16_t CliTypeFromExtension(const std::string& path);  // -1 when unknown
// The format a --type name or an output extension names when that format is
// only read (JPEG, CAEDS), so that the refusal can say so; else null.
const IffFormat* CliReadOnlyFormat(const std::string& nameOrExtension);
int16_t CliColourFromName(const std::string& name);     // -1 when unknown
bool CliNamesGreyAlpha(const std::string& name);        // grey-alpha (gray-alpha): 256 greys and alpha
const char* CliFileTypeName(int16_t fileType);
