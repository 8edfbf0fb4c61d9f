// The window's dialog filters, through GTK's own matcher: an extension
// admits its files in any letter case and nothing else; "*" admits every file.

#include "platform/desktop/file_dialogs.hpp"

#include <gtest/gtest.h>

namespace qorvi::desktop {
namespace {

bool admits(std::string_view extension, const char* file_name) {
    GtkFileFilter* filter = gtk_file_filter_new();
    // A new filter starts with a floating reference. Sinking it makes the reference ours, so the
    // unref below frees the filter.
    g_object_ref_sink(filter);
    gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
    GtkFileFilterInfo info{};
    // Tells GTK which fields of `info` are filled in; the pattern is matched against the display
    // name, so no file has to exist.
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = file_name;
    const bool admitted = gtk_file_filter_filter(filter, &info);
    g_object_unref(filter);
    return admitted;
}

TEST(DialogFilters, ExtensionsMatchInAnyCaseAndTheStarMatchesAll) {
    const struct {
        const char* extension;
        const char* file;
        bool admitted;
    } cases[] = {
        {"qrv", "Hall.qrv", true},    {"qrv", "HALL.QRV", true},   {"qrv", "hall.Qrv", true},
        {"qrv", "hall.qrvx", false},  {"qrv", "qrv", false},       {"qrv", "hall.json", false},
        {"mp3", "My Song.MP3", true}, {"mp3", "song.mp", false},   {"qorvishow", "a.QorviShow", true},
        {"*", "anything.bin", true},  {"*", "no extension", true}, {"a*b", "x.a*b", true},
        {"a*b", "x.axxb", false},
    };
    // Only an extension that is just "*" is a wildcard. In "a*b" the star stands for itself:
    // "x.a*b" passes and "x.axxb" does not. The dot is required too, so a file named "qrv" fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.extension) + " / " + c.file);
        EXPECT_EQ(admits(c.extension, c.file), c.admitted);
    }
}

}  // namespace
}  // namespace qorvi::desktop
