// The desktop's appearance as desktops publish it, and what GTK is told.
#include <gtest/gtest.h>

#include "quillora/platform/Appearance.h"

namespace quillora {
namespace {

// Covers the readers that turn published settings into enumerators. Unknown input never fails: it
// falls back to no preference or normal contrast, so a portal value of 3 reads like 0.
TEST(Appearance, desktop_values_read_as_desktops_mean_them) {
    // Portal numbers: 0 none, 1 dark, 2 light; anything newer is no preference.
    EXPECT_EQ(colorSchemeFromPortal(0), ColorScheme::noPreference);
    EXPECT_EQ(colorSchemeFromPortal(1), ColorScheme::dark);
    EXPECT_EQ(colorSchemeFromPortal(2), ColorScheme::light);
    EXPECT_EQ(colorSchemeFromPortal(3), ColorScheme::noPreference);
    EXPECT_EQ(contrastFromPortal(0), Contrast::normal);
    EXPECT_EQ(contrastFromPortal(1), Contrast::high);
    // The number 2 means light for the colour scheme but has no such meaning for contrast, where
    // only 1 gives high.
    EXPECT_EQ(contrastFromPortal(2), Contrast::normal);
    // GNOME's enumeration.
    EXPECT_EQ(colorSchemeFromGnome("default"), ColorScheme::noPreference);
    EXPECT_EQ(colorSchemeFromGnome("prefer-dark"), ColorScheme::dark);
    EXPECT_EQ(colorSchemeFromGnome("prefer-light"), ColorScheme::light);
    EXPECT_EQ(colorSchemeFromGnome(""), ColorScheme::noPreference);
    EXPECT_TRUE(isHighContrastTheme("HighContrast"));
    EXPECT_TRUE(isHighContrastTheme("HighContrastInverse"));
    EXPECT_FALSE(isHighContrastTheme("Adwaita"));
    // Theme names are matched with their case, so this spelling does not count as high contrast.
    EXPECT_FALSE(isHighContrastTheme("highcontrast"));
}

// The result is worked out from the desktop's wishes and the theme GTK started with, not the one
// in use now, which is how an earlier change can be undone. Darkness and theme name are settled in
// turn: with high contrast, no colour preference and a dark start, preferDark stays true from the
// start, and that in turn picks HighContrastInverse over HighContrast.
TEST(Appearance, toolkit_follows_the_desktop_and_falls_back_to_what_it_started_with) {
    const ToolkitTheme light{false, "Adwaita"};
    const ToolkitTheme darkByUser{true, "Adwaita"};
    const ToolkitTheme ownTheme{false, "Arc"};
    // An empty Appearance expresses no wish, so the first two cases expect the started theme back
    // unchanged. The last case starts from HighContrast itself: at normal contrast the name is
    // kept as the user's own, and only preferDark changes.
    const struct {
        const char* what;
        Appearance desktop;
        ToolkitTheme started;
        ToolkitTheme wanted;
    } cases[] = {
        {"no preference keeps a light start", {}, light, light},
        {"no preference keeps the user's own dark GTK setting", {}, darkByUser, darkByUser},
        {"dark", {ColorScheme::dark, Contrast::normal}, light, {true, "Adwaita"}},
        {"light over the user's dark GTK setting",
         {ColorScheme::light, Contrast::normal},
         darkByUser,
         light},
        {"dark keeps the user's theme",
         {ColorScheme::dark, Contrast::normal},
         ownTheme,
         {true, "Arc"}},
        {"high contrast on light",
         {ColorScheme::light, Contrast::high},
         ownTheme,
         {false, "HighContrast"}},
        {"high contrast without preference",
         {ColorScheme::noPreference, Contrast::high},
         light,
         {false, "HighContrast"}},
        {"high contrast on dark",
         {ColorScheme::dark, Contrast::high},
         light,
         {true, "HighContrastInverse"}},
        {"high contrast with the user's dark GTK setting",
         {ColorScheme::noPreference, Contrast::high},
         darkByUser,
         {true, "HighContrastInverse"}},
        {"normal contrast gives the started theme back",
         {ColorScheme::dark, Contrast::normal},
         {false, "HighContrast"},
         {true, "HighContrast"}},
    };
    for (const auto& c : cases) {
        // Every case runs through the same two checks, so the trace is what tells which one
        // failed.
        SCOPED_TRACE(c.what);
        const ToolkitTheme got = toolkitThemeFor(c.desktop, c.started);
        EXPECT_EQ(got.preferDark, c.wanted.preferDark);
        EXPECT_EQ(got.themeName, c.wanted.themeName);
    }
}

}  // namespace
}  // namespace quillora
