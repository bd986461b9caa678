#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The desktop's light or dark preference and its contrast, as desktops publish
// them, and what the panel's toolkit is told to follow them.
namespace quillora {

enum class ColorScheme { noPreference, dark, light };
enum class Contrast { normal, high };

struct Appearance {
    ColorScheme colorScheme = ColorScheme::noPreference;
    Contrast contrast = Contrast::normal;
    bool operator==(const Appearance&) const = default;
};

// The Settings portal's "org.freedesktop.appearance" keys: "color-scheme" (0 no
// preference, 1 dark, 2 light) and "contrast" (0 normal, 1 high). Values the
// portal may add later read as no preference.
ColorScheme colorSchemeFromPortal(std::uint32_t value);
Contrast contrastFromPortal(std::uint32_t value);

// GNOME's "org.gnome.desktop.interface" "color-scheme": "default",
// "prefer-dark" or "prefer-light".
ColorScheme colorSchemeFromGnome(std::string_view value);

// GTK's own high-contrast themes ("HighContrast", and "HighContrastInverse" on
// dark), which GNOME names in its "gtk-theme" setting while high contrast is on.
bool isHighContrastTheme(std::string_view themeName);

// What GTK's settings say: the dark variant wanted, and the theme's name.
struct ToolkitTheme {
    bool preferDark = false;
    std::string themeName;
    bool operator==(const ToolkitTheme&) const = default;
};

// The toolkit's settings that follow `desktop`, from the ones the process
// started with: no preference keeps the started variant, high contrast takes
// GTK's high-contrast theme (its inverse on dark), normal contrast keeps the
// started theme (a user's own high-contrast choice included).
ToolkitTheme toolkitThemeFor(const Appearance& desktop, const ToolkitTheme& started);

}  // namespace quillora
