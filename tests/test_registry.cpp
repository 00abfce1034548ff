// The format registry: the drivers' records agree with each other and with
// what the drivers do, the output-type list keeps the places settings files
// store, and the help text and the manual name every type.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "cli.hpp"
#include "iffreg.hpp"
#include "memimage.hpp"
#include "output.hpp"
#include "testutil.hpp"

namespace {

// Holds the format registry to what the rest of the program relies on. The first two tests read
// the records as data: IffFormats gives the formats in probing order and IffOutputKinds the
// writers in list order, and both must be consistent and stable. The seek test puts the records to
// work, writing Sample images to memory in the colour forms the writers take and comparing the
// seeks with each format's flag. The last test joins the writers' names with TypeList and looks
// for that same sequence in the program's help output and in the manual page.
TEST(Registry, RecordsAreConsistent) {
    std::set<std::string> extensions, cliNames;
    int16_t previous = IFF_TYPE_PROBE;
    for (const IffFormat* f : IffFormats()) {
        SCOPED_TRACE(f->name);
        EXPECT_GT(f->fileType, previous) << "codes are unique and the probing order ascends";
        previous = f->fileType;
        EXPECT_TRUE(f->ops.Open && f->ops.RdHd && f->ops.RdSc && f->ops.Close) << "every format is read";
        const bool writes = f->ops.WtHd && f->ops.WtSc;
        EXPECT_EQ(writes, !f->writers.empty()) << "a format has writers exactly when it can write";
        for (const char* e : f->extensions) {
            // Unused places in the extension array are null; they are skipped, not taken as the
            // end of the list.
            if (!e) continue;
            const std::string ext = e;
            EXPECT_TRUE(ext.size() > 1 && ext[0] == '.') << ext;
            // isupper is undefined for negative values, which a plain char can hold, hence the
            // cast.
            for (char c : ext) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << ext;
            // Only formats that write need an extension to themselves, since an output name has to
            // lead to one format; formats that are just read may share one.
            if (!f->writers.empty()) {
                EXPECT_TRUE(extensions.insert(ext).second) << "two writers claim " << ext;
            }
        }
        if (!f->writers.empty()) {
            EXPECT_NE(f->extensions[0], nullptr) << "output names need an extension";
        }
    }
    EXPECT_EQ(IffLastTypeCode(), previous);
    const auto kinds = IffOutputKinds();
    for (size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(kinds[i].writer->listPosition, static_cast<int16_t>(i)) << "list places are dense and unique";
        EXPECT_TRUE(cliNames.insert(kinds[i].writer->cliName).second) << kinds[i].writer->cliName;
        EXPECT_TRUE(kinds[i].writer->colourChoices & 1) << "the default choice is always allowed";
    }
}

// Settings files store an output type as its place in the list: the types
// the first releases knew keep theirs.
TEST(Registry, OutputTypesKeepTheirStoredPlaces) {
    const struct {
        const char* cliName;
        int16_t fileType;
        const char* label;
    } stored[] = {
        {"qvm", IFF_TYPE_QVM, "QVM"},       {"catia", IFF_TYPE_CATIA, "CATIA"},
        {"gif", IFF_TYPE_GIF, "GIF"},       {"pcx", IFF_TYPE_PCX, "PCX"},
        {"sgi", IFF_TYPE_SGI, "SGI"},       {"starbase", IFF_TYPE_STARBASE, "STARBASE"},
        {"sun", IFF_TYPE_SUN, "SUN RASTER"}, {"targa", IFF_TYPE_TARGA, "TARGA"},
        {"tiff", IFF_TYPE_TIFF, "TIFF"},    {"tiff-lzw", IFF_TYPE_TIFF, "TIFF (LZW)"},
        {"xwd", IFF_TYPE_XWD, "XWD"},
    };
    // The list may grow at its end, but the loop below indexes it by the stored places, so a
    // shorter list has to stop the test here.
    ASSERT_GE(OutTypeCount(), static_cast<int16_t>(std::size(stored)));
    for (int16_t i = 0; i < static_cast<int16_t>(std::size(stored)); ++i) {
        EXPECT_STREQ(OutType(i).writer->cliName, stored[i].cliName);
        EXPECT_STREQ(OutType(i).writer->label, stored[i].label);
        EXPECT_EQ(OutType(i).format->fileType, stored[i].fileType);
        EXPECT_EQ(CliTypeFromName(stored[i].cliName), i);
    }
    // The match ignores case, and .tiff belongs to both tiff at 8 and tiff-lzw at 9, so the lower
    // place is returned.
    EXPECT_EQ(CliTypeFromExtension("a/b.TIFF"), 8);  // a format's other extensions pick its first writer
    EXPECT_EQ(CliTypeFromExtension("b.ras"), 6);
    EXPECT_EQ(CliTypeFromExtension("b.cds"), -1);
}

// A writer that says it never seeks writes its file front to back in every
// form it takes (so it can write to a pipe); one that says it seeks does in
// at least one.
memimage::Image Sample(IffColourChoice form, IffWriterCompression compression) {
    memimage::Image img;
    img.width = 24;
    img.height = 6;
    img.hasCmap = form == IFF_CHOICE_COLOUR256;
    img.grey = form == IFF_CHOICE_GREY256;
    img.cmapSize = img.hasCmap ? 256 : 0;
    for (int i = 0; img.hasCmap && i < 256 * 3; ++i) img.cmap.push_back(static_cast<uint8_t>(i * 7));
    const uint32_t samples = form == IFF_CHOICE_RGB ? 3 : 1;
    for (uint32_t y = 0; y < img.height; ++y) {
        std::vector<uint8_t> line(img.width * samples);
        // The values wrap at 256 and shift by one per row, so neighbouring rows differ.
        for (uint32_t x = 0; x < line.size(); ++x) line[x] = static_cast<uint8_t>(x * 10 + y);
        img.lines.push_back(line);
    }
    img.compression = compression == IFF_WRITE_LZW   ? IFF_COMP_LZW
                      : compression == IFF_WRITE_RLE ? IFF_COMP_RLE
                                                     : IFF_COMP_NONE;
    return img;
}

TEST(Registry, WriterSeeksAsItsRecordSays) {
    for (const IffFormat* f : IffFormats()) {
        if (f->writers.empty()) continue;
        SCOPED_TRACE(f->name);
        // Gathered over all the tested forms of all the format's writers, because the flag belongs
        // to the format: one seeking form is enough to require it, and a false flag demands that
        // none seeks.
        bool seeks = false;
        for (const IffWriterKind& w : f->writers) {
            for (IffColourChoice form : {IFF_CHOICE_COLOUR256, IFF_CHOICE_GREY256, IFF_CHOICE_RGB}) {
                if (!(w.colourChoices & (1u << form))) continue;
                if (form == IFF_CHOICE_GREY256 && !w.greyCapable) continue;  // greys go as a map
                SCOPED_TRACE(std::string(w.label) + " form " + std::to_string(form));
                ASSERT_EQ(memimage::WriteImage(Sample(form, w.compression), f->fileType), CMN_OK);
                seeks = seeks || memimage::Mem().allSeeks > 0;
            }
        }
        EXPECT_EQ(seeks, f->writerSeeks);
    }
}

std::string TypeList() {
    std::string names;
    for (const IffOutputKind& k : IffOutputKinds()) names += std::string(names.empty() ? "" : " ") + k.writer->cliName;
    return names;
}

TEST(Registry, HelpAndManualNameEveryType) {
    testutil::TempDir dir;
    const std::string out = dir.file("help");
    ASSERT_EQ(testutil::Run(testutil::Quote(std::string(MORPH_BIN_DIR) + "/morphast") + " --help > " +
                            testutil::Quote(out)),
              0);
    const auto help = testutil::ReadFile(out);
    // The newline right after the list makes the match fail if the help names a further type at
    // the end.
    EXPECT_NE(std::string(help.begin(), help.end()).find("--type T        " + TypeList() + "\n"), std::string::npos);

    // The manual lists them as "a, b, ... or z" with roff's escaped hyphens.
    std::ifstream man(std::string(MORPH_SOURCE_DIR) + "/docs/morphast.1");
    std::stringstream text;
    text << man.rdbuf();
    std::string page = text.str(), flat;
    for (size_t i = 0; i < page.size(); ++i) {
        // Dropping only the backslash leaves the hyphen for the next round, so tiff\-lzw becomes
        // tiff-lzw.
        if (page.compare(i, 2, "\\-") == 0) continue;
        // A line break becomes a space, so the phrase and the list are found wherever the page
        // wraps.
        flat += page[i] == '\n' ? ' ' : page[i];
    }
    const size_t at = flat.find("Output type: ");
    ASSERT_NE(at, std::string::npos);
    // 13 is the length of "Output type: "; the list runs from there to the next full stop.
    std::string listed = flat.substr(at + 13, flat.find('.', at) - at - 13), words;
    for (size_t p = 0; p < listed.size();) {
        // Each comma or space ends a word, so ", " yields an empty word, which is skipped along
        // with "or": "a, b or z" becomes "a b z".
        size_t end = listed.find_first_of(", ", p);
        std::string w = listed.substr(p, end == std::string::npos ? std::string::npos : end - p);
        if (!w.empty() && w != "or") words += (words.empty() ? "" : " ") + w;
        if (end == std::string::npos) break;
        p = end + 1;
    }
    EXPECT_EQ(words, TypeList());
}

}  // namespace
