// The Windows platform files' own pure decisions that the tests reach
// directly, each the business of one file (named beside it): what the
// system gives is turned into what the tool does, without a call of the
// system, so a table of cases can check it. Only that file and the tests
// include it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

// --- fs_windows_names.cpp ---------------------------------------------------

/// Length of the folder part of `path` in the bytes of `code_page`: a
/// double-byte code page's second byte may be a backslash, and ends no
/// folder.
std::size_t folder_part_length_in(const char* path, unsigned code_page);

// --- fs_windows_status.cpp --------------------------------------------------

/// True when a reparse point of tag `tag` makes its entry a name for
/// another (IsReparseTagNameSurrogate: symbolic links, junctions, mount
/// points); the tags of cloud files, deduplication and compression belong
/// to files of their own.
bool is_link_tag(DWORD tag);

// --- fs_windows_rename.cpp --------------------------------------------------

/// True when the rename by handle over a target of attributes
/// `target_attributes` that failed with `error` is to be made by
/// MoveFileExW instead: where the system has no FileRenameInfoEx or not all
/// of its flags (means_not_supported), and where a system
/// that took the ignore-read-only flag without honouring it refused a
/// read-only target.
bool leaves_rename_to_move(DWORD error, DWORD target_attributes);

/// True when a hard link that failed with `error` on a volume that claims
/// hard links (FILE_SUPPORTS_HARD_LINKS) or does not, `volume_claims_links`,
/// failed because the volume has none: FAT and exFAT claim none, and what
/// they refuse a link with is not documented (access denied under wine,
/// invalid function on Windows); a volume that claims them refuses a link
/// for a reason of its own.
bool link_refusal_means_no_links(DWORD error, bool volume_claims_links);

// --- fs_windows_metadata.cpp ------------------------------------------------

/// The names of the named streams (":Zone.Identifier:$DATA") in the
/// FILE_STREAM_INFO records of `records`, `size` bytes, as
/// GetFileInformationByHandleEx gives them; the unnamed one, which holds
/// the file's bytes, is not among them.
std::vector<std::wstring> named_streams_of(const unsigned char* records, std::size_t size);

/// What the repaired file is given of the original's FILE_BASIC_INFO: its
/// creation time, and of its attributes read-only, hidden, system and
/// not-content-indexed; archive is set, since its bytes changed. The other
/// times are left as the system keeps them.
FILE_BASIC_INFO basic_info_to_keep(const FILE_BASIC_INFO& original);
