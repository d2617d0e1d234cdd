#pragma once

// Admonition blocks shared by the long help texts.
namespace brev::help {

inline constexpr const char* kRootNote =
    "!!! note\n"
    "    This command must be run with root privileges, because it connects to the\n"
    "    Brevinode cluster using credentials from a file which is only accessible to\n"
    "    root users.";

// Install and recover: what root is needed for, and the disk requirements
// behind --install-dir.
inline constexpr const char* kInstallNotes =
    "!!! note\n"
    "    This command must be run with root privileges, because it installs\n"
    "    system-wide executables and configuration files in '/etc' and\n"
    "    '/usr/local/bin', starts the Brevinode systemd service, and connects to the\n"
    "    Brevinode cluster using credentials from a file which is only accessible to\n"
    "    root users.\n"
    "\n"
    "!!! important\n"
    "    If you use --install-dir, review the hard-disk requirements for the\n"
    "    installation directory in the system resources documentation [1] before\n"
    "    you start.\n"
    "\n"
    "[1]: " BREVCTL_DOCS_URL "/system-resources";

}  // namespace brev::help
