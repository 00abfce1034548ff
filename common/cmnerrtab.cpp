// The suite-wide message table. Rows stay in this order: lookup runs from
// the last row, so a later row wins over an earlier one with the same value.
#include "cmnerror.hpp"

const CmnErrRow CmnErrTable[] = {
    {0x00040001u, "The file or directory does not exist"},  // 1
    {0x00040002u, "I/O error"},  // 2
    {0x00040003u, "Not enough memory"},  // 3
    {0x00040004u, "Permission denied"},  // 4
    {0x00040005u, "File already exists"},  // 5
    {0x00040006u, "Not a directory"},  // 6
    {0x00040007u, "The file is a directory"},  // 7
    {0x00040009u, "Invalid environment"},  // 8
    {0x0004000Au, "Arg. not supported"},  // 9
    {0x0004000Bu, "Too many open files"},  // 10
    {0x0004000Cu, "No space on device"},  // 11
    {0x0004000Du, "Domain error"},  // 12
    {0x0004000Eu, "Result too large"},  // 13
    {0x00040010u, "Cannot open file"},  // 14
    {0x00040011u, "Cannot open file %s"},  // 15
    {0x00040012u, "Cannot read file"},  // 16
    {0x00040013u, "Cannot read file %s"},  // 17
    {0x00040014u, "Cannot write file"},  // 18
    {0x00040015u, "Cannot write file %s"},  // 19
    {0x00080001u, "Invalid argument"},  // 20
    {0x00080002u, "Invalid state"},  // 21
    {0x00040064u, "SCSI General Error: %s"},  // 22
    {0x00040065u, "SCSI Not Ready: %s"},  // 23
    {0x00040068u, "SCSI Media Error: %s"},  // 24
    {0x00040066u, "SCSI Hardware Error: %s"},  // 25
    {0x00040067u, "SCSI Illegal Request: %s"},  // 26
    {0x02040001u, "No more image expected"},  // 27
    {0x02040002u, "Entire image not inputed"},  // 28
    {0x02040003u, "Output image same as input image"},  // 29
    {0x03040001u, "No driver"},  // 30
    {0x09020001u, "Quality not maintained"},  // 31
    {0x09040001u, "Number of components not supported"},  // 32
    {0x09040002u, "Maximum entries not supported"},  // 33
    {0x0A040001u, "Not a Tiff file"},  // 34
    {0x0A040002u, "Invalid Tiff file"},  // 35
    {0x0A040003u, "Compression not supported"},  // 36
    {0x04080001u, "The control block pointer is set to NULL"},  // 37
    {0x04080002u, "The control block pointer is not NULL"},  // 38
    {0x04080003u, "Unexpected input image size"},  // 39
    {0x04080004u, "Unexpected output image size"},  // 40
    {0x04080005u, "Invalid component count"},  // 41
    {0x04080006u, "16 bit component image data is not supported"},  // 42
    {0x04080007u, "Invalid number of bytes per component"},  // 43
    {0x04080008u, "Invalid horizontal interpolation level"},  // 44
    {0x04080009u, "Invalid vertical interpolation level"},  // 45
    {0x0408000Du, "Bad input line sequence"},  // 46
    {0x0408000Eu, "Bad output line sequence"},  // 47
    {0x0408000Fu, "Input image data pointer is set to NULL"},  // 48
    {0x04080010u, "Output image data pointer is set to NULL"},  // 49
    {0x04080011u, "Image has already been scaled"},  // 50
    {0x05080002u, "Control block pointer should be NULL"},  // 51
    {0x05080003u, "File name points to NULL"},  // 52
    {0x05080004u, "Illegal service requested"},  // 53
    {0x05080005u, "Illegal verify level"},  // 54
    {0x05080006u, "Unknown file type"},  // 55
    {0x05080007u, "Control block pointer is NULL"},  // 56
    {0x05080008u, "Service confusion from the application"},  // 57
    {0x05080009u, "File header read out of synchronisation"},  // 58
    {0x05080013u, "File header write out of synchronisation"},  // 59
    {0x0508000Au, "Bad file header params returned from driver"},  // 60
    {0x0508000Bu, "Strange width of the image"},  // 61
    {0x0508000Cu, "Strange height of the image"},  // 62
    {0x0508000Du, "Strange pixel aspect ratio"},  // 63
    {0x0508000Eu, "Is there a colormap or not"},  // 64
    {0x0508000Fu, "Stange color map"},  // 65
    {0x05080010u, "Stange color map size"},  // 66
    {0x05080011u, "Stange orientation"},  // 67
    {0x05080012u, "Illegal mirrored state"},  // 68
    {0x05080014u, "Color map read out of synchronisation"},  // 69
    {0x05080015u, "Color map write out of synchronisation"},  // 70
    {0x05080016u, "Illegal parameters while writing file header"},  // 71
    {0x05080017u, "The colormap pointer is NULL"},  // 72
    {0x05080018u, "There is not colormap to read"},  // 73
    {0x05080019u, "There is not colormap to write"},  // 74
    {0x0508001Au, "The ScanLine pointer is NULL"},  // 75
    {0x0508001Bu, "Reading a line that does not exist"},  // 76
    {0x0508001Du, "Writing a line that does not exist"},  // 77
    {0x0508001Cu, "ScanLine read out of synchronisation"},  // 78
    {0x0508001Eu, "ScanLine write out of synchronisation"},  // 79
    {0x0508001Fu, "The requested driver is not linked in"},  // 80
    {0x05080020u, "The IFD has been set up for import only"},  // 81
    {0x08080004u, "Cannot close file"},  // 82
    {0x08080005u, "Seek in file failed"},  // 83
    {0x08080006u, "Cannot read file"},  // 84
    {0x0808000Au, "Unexpected End-Of-File"},  // 85
    {0x0808000Bu, "Cannot set file buffer"},  // 86
    {0x08080009u, "File not found"},  // 87
    {0x0808000Cu, "Invalid or unopend stream"},  // 88
    {0x0808000Du, "Invalid file stream"},  // 89
    {0x07080002u, "Invalid number of color planes"},  // 90
    {0x07080006u, "Invalid number of pixels per byte"},  // 91
    {0x07080003u, "Unnecessary call of IfuConvBPC()"},  // 92
    {0x07080004u, "Invalid RL encoding"},  // 93
    {0x07080005u, "Only byte oriented RL encoding is supported"},  // 94
    {0x06040001u, "Unsupported %s format"},  // 95
    {0x06040002u, "Cannot convert to %s format"},  // 96
    {0x06040003u, "Invalid Data in %s format"},  // 97
    {0x06080005u, "Invalid line sequence during import"},  // 98
    {0x06080006u, "Invalid line sequence during export"},  // 99
    {0x06080007u, "The driver expects a color map"},  // 100
    {0x06080008u, "The driver expects image data in RGB form"},  // 101
    {0x06080009u, "Invalid color map size during export"},  // 102
    {0x0608000Au, "The driver can only run length encode"},  // 103
    {0x0608000Bu, "Cannot write the header information"},  // 104
    {0x0608000Cu, "Cannot write a scan line"},  // 105
    {0x0608000Du, "The driver does not handle compression"},  // 106
    {0x0608000Eu, "Cannot write the color map"},  // 107
    {0x0608000Fu, "The driver expects LZW compression"},  // 108
    {0x06080010u, "The driver cannot handle the desired compression"},  // 109
    {0x0604008Cu, "Version of PCX file is not supported"},  // 110
    {0x0604008Du, "Unsupported color mode in PCX file"},  // 111
    {0x06040090u, "Cannot find color map in PCX file"},  // 112
    {0x0608006Du, "Unexpected size of QVM file specific block"},  // 113
    {0x0608007Au, "Illegal GIF record in file"},  // 114
    {0x0608007Bu, "Unable to read the GIF image descriptor"},  // 115
    {0x0608007Cu, "Cannot decompress GIF scan line"},  // 116
    {0x0608007Du, "Cannot get GIF extension block"},  // 117
    {0x0608007Eu, "Problems with GIF extension block handling"},  // 118
    {0x0608007Fu, "GIF problems during close"},  // 119
    {0x060400B4u, "TIFF subfile type not supported"},  // 120
    {0x060400B5u, "TIFF planar configuration not supported"},  // 121
    {0x060400B6u, "TIFF bits per sample not supported"},  // 122
    {0x060400A2u, "Cannot find color map in SUN RASTER file"},  // 123
    {0x060400BEu, "No Raster Data in CAEDS Picture File"},  // 124
    {0x060800BFu, "Data Overflow in CAEDS Command"},  // 125
    {0x0B040193u, "Corrupted information in ddt file"},  // 126
    {0x0B04019Fu, "Invalid density and/or gain value in ddt file"},  // 127
    {0x0B0401A6u, "Invalid draft specification in ddt file"},  // 128
    {0x0B0401A6u, "Invalid presentation specification in ddt file"},  // 129
    {0x0B0401ADu, "Unknown keyword %s in line %d in ddt file"},  // 130
    {0x0B0401AEu, "Missing value for %s in line %d in ddt file"},  // 131
    {0x0B0401B8u, "Unknown Printer Id %s in DDT"},  // 132
    {0x0B0401C3u, "File name too long"},  // 133
    {0x0B0401C5u, "Syntax error in %s (line %d position %d)"},  // 134
    {0x0B0401C8u, "Invalid search in ddt configuration file"},  // 135
    {0x0B0401C9u, "Invalid field identifier in ddt configuration file"},  // 136
    {0x0B0401CAu, "Cannot find device name %s in file %s"},  // 137
    {0x0B0401CBu, "No valid data found in ddt configuration file \"%s\""},  // 138
    {0x0B0401CCu, "The file %s is empty"},  // 139
    {0x0B0401CDu, "Line too long (line %d) in ddt configuration file"},  // 140
    {0x0B040259u, "Cannot open file %s\nNo color correction performed"},  // 141
    {0x0B04025Au, "Cannot read file %s\nNo color correction performed"},  // 142
    {0x0B04025Bu, "No valid correction method\nNo color correction performed"},  // 143
    {0x0B04025Cu, "ColorCor Type 1 %s"},  // 144
    {0x0B04025Du, "ColorCor Type 2 ( old ) %s record %d"},  // 145
    {0x0B04025Eu, "ColorCor Type 2 %s\nCorTab Info %s"},  // 146
    {0x0B04025Fu, "Invalid or corrupted color correction file"},  // 147
    {0x0B0800D2u, "Invalid color system selection"},  // 148
    {0x0B04006Du, "Invalid scaling method selection"},  // 149
    {0x0B04006Eu, "Invalid shading method selection"},  // 150
    {0x0B040070u, "Cannot combine hardware and software based\nscaling and shading methods"},  // 151
    {0x0B04012Cu, "Invalid paper format selection"},  // 152
    {0x0B0400FAu, "Invalid ribbon type selection"},  // 153
    {0x0B040136u, "Invalid cropped rectangle specification"},  // 154
    {0x0B040320u, "Invalid output mode"},  // 155
    {0x0B04032Au, "Kodak printer returned error %.3s"},  // 156
    {0x0B040334u, "Kodak printer already allocated"},  // 157
    {0x0B04033Eu, "Kodak printer no media loaded"},  // 158
    {0x0B040140u, "Printer not ready on LPT1"},  // 159
    {0x0B0400DCu, "Abort received"},  // 160
    {0x0B0402BCu, "Cannot retreive print command information"},  // 161
    {0x0B0402BDu, "Corrupted print command information"},  // 162
    {0x0B0402BEu, "Missing print command value in line: %d"},  // 163
    {0x0B0402BFu, "Unknown print command %s in line %d"},  // 164
    {0x0B040386u, "Unknown image file type"},  // 165
    {0x0B040387u, "Palette size above 256 not supported"},  // 166
    {0x0B04038Fu, "Abort received"},  // 167
    {0x0B080390u, "Seiko driver error: npix = %d, iww = %d"},  // 168
    {0x0B080391u, "Seiko driver error: ns = %d, ihh = %d"},  // 169
    {0x0C040001u, "Syntax error in entry: %s in file: %s"},  // 170
    {0x0C040002u, "Invalid character in device name: %s[%c]%c"},  // 171
    {0x0C040003u, "Cannot retreive settings from the file %s\n"},  // 172
    {0x0C040004u, "Your latest settings were corrupted.\nDefault settings used."},  // 173
    {0x0E080001u, "Illegal ScreenType in SnpWrHeader()"},  // 174
    {0x0E080002u, "Illegal ScreenType in SnpWrImgDat()"},  // 175
    {0x0E080003u, "Illegal value of one_pixel_byte in SnpWrImgDat()"},  // 176
    {0x0E080004u, "Illegal value of maxcolor in SnpSaveColormap()"},  // 177
    {0x0F080001u, "XGetWindowAttributes() failed"},  // 178
    {0x0F080002u, "XFetchName() failed"},  // 179
    {0x0F080003u, "XGetImage() failed"},  // 180
    {0x0F080004u, "XTranslateCoordinates() failed"},  // 181
    {0x0F080005u, "XQueryTree() failed"},  // 182
    {0x0D040032u, "Left margin too small.\nMargin set to minimum"},  // 183
    {0x0D040033u, "Right margin too small.\nMargin set to minimum"},  // 184
    {0x0D040034u, "Top margin too small.\nMargin set to minimum"},  // 185
    {0x0D040035u, "Bottom margin too small.\nMargin set to minimum"},  // 186
    {0x0D040036u, "Left and right margins overlap.\nMargins set to minimum"},  // 187
    {0x0D040037u, "Top and bottom margins overlap.\nMargins set to minimum"},  // 188
    {0x0D040038u, "Illegal scale factor. Scale factor set to 0.01"},  // 189
    {0x0D040039u, "Locked scale not used -it's too big."},  // 190
    {0x0D04003Au, "Locked width not used -it's too big."},  // 191
    {0x0D04003Bu, "Height not used -it's too big."},  // 192
    {0x060400B7u, "TIFF photometric interpretation not supported"},  // 193
};

const size_t CmnErrTableSize = sizeof(CmnErrTable) / sizeof(CmnErrTable[0]);
