#pragma once

#include <array>
#include <string_view>

namespace brev {

// The product name drawn in ASCII art, four lines high, without line ends.
inline constexpr std::array<std::string_view, 4> kBrevinodeBannerLines = {
    " ___                _           _",
    "| _ )_ _ _____ _(_)_ _  ___  __| |___",
    "| _ \\ '_/ -_) V / | ' \\/ _ \\/ _` / -_)",
    "|___/_| \\___|\\_/|_|_||_\\___/\\__,_\\___|",
};

}  // namespace brev
