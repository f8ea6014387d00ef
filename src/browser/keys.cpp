#include "browser/keys.h"

#include "vga/cp437.h"

#include <array>
#include <cstdint>

namespace browser {

namespace {

struct NamedKey {
    std::string_view name;
    vpc::Keystroke keystroke;
};

// Keys without a character: the BIOS stores character code 0 and the scan
// code (IBM PC AT technical reference, keyboard scan codes, set 1; F11 and
// F12 as the enhanced keyboard's BIOS reports them).
constexpr std::array<NamedKey, 25> named_keys = {{
    {"Enter", vpc::keys::enter},
    {"Escape", vpc::keys::escape},
    {"Backspace", vpc::keys::backspace},
    {"Tab", vpc::keys::tab},
    {"ArrowUp", vpc::keys::up},
    {"ArrowDown", vpc::keys::down},
    {"ArrowLeft", vpc::keys::left},
    {"ArrowRight", vpc::keys::right},
    {"Home", {0x00, 0x47}},
    {"End", {0x00, 0x4F}},
    {"PageUp", {0x00, 0x49}},
    {"PageDown", {0x00, 0x51}},
    {"Insert", {0x00, 0x52}},
    {"Delete", {0x00, 0x53}},
    {"F1", vpc::keys::f1},
    {"F2", {0x00, 0x3C}},
    {"F3", {0x00, 0x3D}},
    {"F4", {0x00, 0x3E}},
    {"F5", {0x00, 0x3F}},
    {"F6", {0x00, 0x40}},
    {"F7", {0x00, 0x41}},
    {"F8", {0x00, 0x42}},
    {"F9", {0x00, 0x43}},
    {"F10", {0x00, 0x44}},
    {"F11", {0x00, 0x85}},
}};
constexpr vpc::Keystroke f12{0x00, 0x86};

// The one Unicode character a `key` value holds, if it holds exactly one.
std::optional<char32_t> single_character(std::string_view key) {
    if (key.empty()) {
        return std::nullopt;
    }
    const auto lead = static_cast<std::uint8_t>(key[0]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (key.size() != length || (length > 1 && lead < 0xC2)) {
        return std::nullopt;
    }
    char32_t value = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
        value = (value << 6) | (static_cast<std::uint8_t>(key[i]) & 0x3Fu);
    }
    return value;
}

} // namespace

std::optional<vpc::Keystroke> keystroke_for(std::string_view key, Modifiers modifiers) {
    for (const NamedKey& named : named_keys) {
        if (named.name == key) {
            return named.keystroke;
        }
    }
    if (key == "F12") {
        return f12;
    }
    const std::optional<char32_t> character = single_character(key);
    if (!character) {
        return std::nullopt; // Shift, Control, Alt, Meta, CapsLock, dead keys ...
    }
    const bool letter =
        (*character >= U'a' && *character <= U'z') || (*character >= U'A' && *character <= U'Z');
    if (letter && modifiers.ctrl) {
        // Ctrl with a letter gives its control code: Ctrl-C is 03h.
        return vpc::keys::character(static_cast<std::uint8_t>(*character & 0x1F));
    }
    if (letter && modifiers.alt) {
        // Alt with a letter gives no character, only the letter's scan code.
        return vpc::Keystroke{0x00,
                              vpc::keys::character(static_cast<std::uint8_t>(*character)).scan};
    }
    if (*character < 0x20) {
        return std::nullopt;
    }
    const std::optional<std::uint8_t> code = vga::cp437_from_unicode(*character);
    if (!code) {
        return std::nullopt;
    }
    return vpc::keys::character(*code);
}

} // namespace browser
