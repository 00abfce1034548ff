// The suite's configuration record QUILLMAR.CFG and the places of its
// setup files. The record is shared by the suite's programs: each writes
// it back whole, so the bytes it does not use keep the values it read.
#pragma once

#include <cstddef>
#include <cstdint>

// 506 bytes, read and written whole. Integers are single bytes; texts are
// zero-terminated within their field. The kept* bytes belong to other
// programs of the suite.
struct CfgRecord {
    char magic[14];             //   0 "VANTOR_CONFIG" and a zero byte
    uint8_t version;            //  14 10
    uint8_t marker;             //  15 250, written on every save, never checked
    uint8_t kept16[102];        //  16
    uint8_t morphastReserved;   // 118
    uint8_t outputType;         // 119 output file type index 0-10
    uint8_t kept120;            // 120
    uint8_t diffusion;          // 121 1 = intensity diffusion on
    uint8_t kept122;            // 122
    uint8_t colourChoice;       // 123 output colours choice 0-6
    uint8_t kept124;            // 124
    uint8_t maskChoice;         // 125 file mask list choice
    uint8_t kept126;            // 126
    char browsePath[80];        // 127 path of the image selection field
    char lastImageName[80];     // 207 current or last written image file
    uint8_t kept287[9];         // 287
    char programName[18];       // 296 program that saved the record
    char programName2[9];       // 314
    char fileMask[24];          // 323 "All Image Masks", "*.GIF", ...
    uint8_t kept347[159];       // 347
};
static_assert(sizeof(CfgRecord) == 506, "the record is shared on disk: 506 bytes");
static_assert(offsetof(CfgRecord, morphastReserved) == 118 && offsetof(CfgRecord, browsePath) == 127 &&
                  offsetof(CfgRecord, lastImageName) == 207 && offsetof(CfgRecord, programName) == 296 &&
                  offsetof(CfgRecord, programName2) == 314 && offsetof(CfgRecord, fileMask) == 323,
              "field offsets are fixed by the file");

constexpr char CFG_MAGIC[] = "VANTOR_CONFIG";
constexpr uint8_t CFG_VERSION = 10;
constexpr uint8_t CFG_MARKER = 250;

// Size of each path and message buffer, terminator included. Host
// directories are often longer than the 80 characters a DOS path needed, and
// a cut path would name another file, so the buffers are larger.
constexpr int MNU_CFG_PATH = 260;

// Fills the paths of QUILLMAR.CFG and QUILLMAR.CTX (in the directory named
// by QMSETUP, else beside the program) and of DDT\QMDDT.CNF (always below
// the program's directory). Without QMSETUP, when the program's directory
// is there but takes no files (a program installed into a system
// directory), the two files go to $XDG_CONFIG_HOME/morphast/, else to
// ~/.config/morphast/ (host paths), which the first save creates. programPath is the running program's full path
// (argument zero). Each buffer holds MNU_CFG_PATH bytes; a path that would
// not fit is left empty, so it never names some other file.
void MnuCfgLocate(char* cfgPath, char* ctxPath, char* devPath, const char* programPath);

// Reads the record from path: 0 on success, 1 on failure. message
// (MNU_CFG_PATH bytes) is empty on success and when the file is missing
// (the normal first start), else it holds the reason. After a failure the
// record is all zero bytes (the defaults), never the damaged bytes read.
int16_t MnuCfgRead(CfgRecord* record, const char* path, char* message);

// Sets the header fields of record and writes it whole to path; message
// (MNU_CFG_PATH bytes) is empty on success, else it holds the reason. The
// record goes to a scratch file beside the file and is renamed over it,
// with the old file's mode (and owner, where the process may); a link is
// kept and the file it names replaced. A save is never made in place: when
// no scratch file can be made, or the file is not a plain one (a FIFO, a
// device), the save fails ("Unable To Save The Config File") and the old
// record stays.
void MnuCfgWrite(CfgRecord* record, const char* path, char* message);
