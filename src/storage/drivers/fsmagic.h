#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace storage::drivers {

// A file-system type as statfs reports it, truncated to 32 bits.
using FsMagic = uint32_t;

inline constexpr FsMagic kFsMagicAufs = 0x61756673;
inline constexpr FsMagic kFsMagicBtrfs = 0x9123683E;
inline constexpr FsMagic kFsMagicCramfs = 0x28CD3D45;
inline constexpr FsMagic kFsMagicExtfs = 0x0000EF53;
inline constexpr FsMagic kFsMagicF2fs = 0xF2F52010;
inline constexpr FsMagic kFsMagicGPFS = 0x47504653;
inline constexpr FsMagic kFsMagicJffs2Fs = 0x000072B6;
inline constexpr FsMagic kFsMagicJfs = 0x3153464A;
inline constexpr FsMagic kFsMagicNfsFs = 0x00006969;
inline constexpr FsMagic kFsMagicOverlay = 0x794C7630;
inline constexpr FsMagic kFsMagicRAMFs = 0x858458F6;
inline constexpr FsMagic kFsMagicReiserFs = 0x52654973;
inline constexpr FsMagic kFsMagicSmbFs = 0x0000517B;
inline constexpr FsMagic kFsMagicSquashFs = 0x73717368;
inline constexpr FsMagic kFsMagicTmpFs = 0x01021994;
inline constexpr FsMagic kFsMagicUnsupported = 0x00000000;
inline constexpr FsMagic kFsMagicVxFS = 0xA501FCF5;
inline constexpr FsMagic kFsMagicXfs = 0x58465342;
inline constexpr FsMagic kFsMagicZfs = 0x2FC12FC1;

// The name of a file-system type in the name table, or none when the table
// does not list it.
std::optional<std::string> FsName(FsMagic magic);

// The type of the file system holding `path`'s parent directory (the path
// with its last element removed), so that a driver passing its home learns
// what holds the graph root. The statfs error is returned unchanged.
base::Result<FsMagic> GetFSMagic(const std::string& path);

// Whether the file system at `path` itself has type `magic`.
base::Result<bool> Mounted(FsMagic magic, const std::string& path);

}  // namespace storage::drivers
