// The names of the tool's own files: a repaired copy before it takes its
// place, an old backup set aside.
#pragma once

#include <cstddef>
#include <cstdint>

/// This process's number, to make names of its own.
long process_id();

/// Sets `bits` to 64 bits from the system's source of randomness. Gives 0,
/// or -1 with errno where it has none to give.
int random_bits(std::uint64_t& bits);

/// What every backup's name ends in: the original of LETTER.TXT is kept as
/// LETTER.&1A.
constexpr char kBackupSuffix[] = ".&1A";

/// The call of random_bits, as a report of its failure names it.
extern const char kRandomSourceCall[];

/// The ending of a new file of the tool's own (own_name) while it is
/// written or waits for its rename: what a run that ended left under it is
/// the tool's alone, for a later run to remove.
constexpr char kTempEnding[] = ".tmp";

/// The ending of the name that a repaired copy has for the exchange of
/// names: after the exchange it holds what stood under the file's name,
/// which may be another program's save. What a run that ended left under
/// it is never removed, only named.
constexpr char kExchangeEnding[] = ".prev";

/// Room for a name of the tool's own, end included.
constexpr std::size_t kOwnNameRoom = 48;

/// Writes a name of this process's own with `ending` (".tmp" for a new
/// copy, kBackupSuffix for a backup set aside) into `name`, of kOwnNameRoom bytes:
/// ".zapsub-PID-R" and the ending, R being 64 random bits in hexadecimal.
/// The number tells which run left a name behind; the random part makes
/// the name one that nobody can take first, another user of a shared
/// folder included, and a name left by a killed run blocks no later one.
/// Short, so that it fits wherever the user's names do. Gives 0, or -1
/// with errno.
int own_name(const char* ending, char* name);

/// Most names of its own that a run tries before it gives up: a name taken
/// already is a rare accident, never a plan.
constexpr unsigned kOwnNameAttempts = 8;
