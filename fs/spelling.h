// Names as a folder lists them: where a folder ignores the case of names,
// which spelling is the entry's, and whether two spellings are one entry.
// Built on the file-system layer, the same on every platform.
#pragma once

#include "fs/fs.h"

/// True when `a` and `b` are the same but for the case of ASCII letters.
bool equal_but_for_ascii_case(const char* a, const char* b);

/// How a folder lists a name.
enum class Spelling {
  kExact,       // an entry is spelt exactly so
  kOtherCase,   // none is, but one is in another case of its ASCII letters
  kUnlisted,    // neither
  kUnreadable,  // the folder cannot be read
};
Spelling listed_spelling(const OpenFolder& folder, const char* name);

/// True when `folder` tells apart names that differ only in the case of
/// ASCII letters: where the system says so (folder_case_rule), and where it
/// cannot say, where the folder lists two such names. A folder that cannot
/// be read is not taken to.
bool folder_tells_case_apart(const OpenFolder& folder);

/// Sets `listed` to the name under which `folder` holds the entry `name`
/// leads to, where that is not `name` as it is spelt: `name` without the
/// dots and spaces that the system drops at its end (Windows), or the
/// spelling the folder lists where it lists it only in another case of its
/// ASCII letters (a folder that ignores case, or a lookup that does). Null
/// where it is `name` itself, or cannot tell. Costs one look at the name in
/// another case, and a listing only where that finds one.
int find_listed_spelling(const OpenFolder& folder, const char* name, HeapBuffer<char>& listed);

/// True when the name `a` in `folder_a` and `b` in `folder_b` are one entry
/// of one folder, as the system resolves names: each without the dots and
/// spaces that it drops at the end (but in a "\\?\" path), a short name as
/// the long name it stands for, and spellings that differ in case alone as
/// a folder that ignores case takes them. File numbers cannot tell this:
/// some file systems (FAT and exFAT through FUSE) give each spelling a
/// number of its own. So the folder does: a `b` that differs from `a` only
/// in the case of ASCII letters and leads somewhere is `a` itself, unless
/// the folder tells case apart (folder_tells_case_apart) or lists both as
/// they are spelt; also where the folder cannot be read. A hard link is a
/// name of its own, so it is not this.
bool same_entry(const OpenFolder& folder_a, const char* a, const OpenFolder& folder_b,
                const char* b);
