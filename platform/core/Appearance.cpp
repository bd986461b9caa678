/*
 * Turns raw desktop settings into colour scheme and contrast values and lays them over a given
 * starting theme; no state is kept, and unrecognised values fall back to no preference or normal
 * contrast.
 */
#include "quillora/platform/Appearance.h"

namespace quillora {

namespace {

constexpr std::string_view kHighContrast = "HighContrast";
constexpr std::string_view kHighContrastInverse = "HighContrastInverse";

}  // namespace

ColorScheme colorSchemeFromPortal(std::uint32_t value) {
    switch (value) {
        case 1:
            return ColorScheme::dark;
        case 2:
            return ColorScheme::light;
        default:
            return ColorScheme::noPreference;
    }
}

Contrast contrastFromPortal(std::uint32_t value) {
    return value == 1 ? Contrast::high : Contrast::normal;
}

ColorScheme colorSchemeFromGnome(std::string_view value) {
    if (value == "prefer-dark") return ColorScheme::dark;
    if (value == "prefer-light") return ColorScheme::light;
    return ColorScheme::noPreference;
}

bool isHighContrastTheme(std::string_view themeName) {
    return themeName == kHighContrast || themeName == kHighContrastInverse;
}

ToolkitTheme toolkitThemeFor(const Appearance& desktop, const ToolkitTheme& started) {
    ToolkitTheme theme = started;
    // Settled before the contrast step, which picks the theme name from the final preferDark: dark
    // with high contrast gives HighContrastInverse. With noPreference neither line applies, so the
    // preferDark in started decides.
    if (desktop.colorScheme == ColorScheme::dark) theme.preferDark = true;
    if (desktop.colorScheme == ColorScheme::light) theme.preferDark = false;
    if (desktop.contrast == Contrast::high) {
        theme.themeName = theme.preferDark ? kHighContrastInverse : kHighContrast;
    }
    return theme;
}

}  // namespace quillora
