#pragma once

// Every module of the parsers, each a folder: the partition tables, then one line per file
// system. A new file system is a folder with its module, one line here and its files in
// CMakeLists.txt; no other code names it. Each X(name) is defined by its folder as
// `const layout::fs::FileSystem& name##Module()`.
#define MORVANE_FILE_SYSTEMS(X) \
    X(ext)                      \
    X(fat)                      \
    X(exfat)                    \
    X(ntfs)                     \
    X(hfsplus)                  \
    X(iso9660)
