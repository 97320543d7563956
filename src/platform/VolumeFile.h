#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Raw access to a volume, device or ordinary file. Every function here only reads: nothing
// ever writes to what is opened, also when it was opened for reading and writing.
namespace platform {

// An open file; InvalidHandle (all bits set) while none is open.
using FileHandle = int;
inline constexpr FileHandle InvalidHandle = -1;

enum class FileAccess { Read, ReadWrite };

// Opens an existing path exclusively (no other program that honours file locks may hold it
// open at the same time). Never creates, truncates or blocks: a FIFO without a writer opens at
// once, and a device that has no data to give fails the later read instead of waiting.
// Directories and paths containing a NUL byte do not open. Returns InvalidHandle on failure,
// with the reason in lastError().
FileHandle openExisting(const std::string& path, FileAccess access);

// Opens for reading, without a lock, a path this program already holds open and locked: the
// other side of a comparison, read beside its own reader. It must still be the file or device
// held, `device` (a block device's own number, else the device of the file system that holds
// the file) and `inode`; with both 0 that is not checked (the further files of a split image).
// Never creates, truncates or blocks; directories do not open. Returns InvalidHandle on failure,
// with the reason in lastError() (ESTALE: not what is held).
FileHandle openBeside(const std::string& path, std::uint64_t device, std::uint64_t inode);

// Takes over a descriptor opened elsewhere (by a system service that may open what this
// program may not), with the same checks and the same exclusive lock as openExisting. With
// FileAccess::Read the descriptor must be open for reading only. On failure the descriptor is
// closed and InvalidHandle returned, with the reason in lastError().
FileHandle adoptDescriptor(int fd, FileAccess access);

// True if `path` names a block device, directly or through symbolic links.
bool isBlockDevice(const std::string& path);

// Reads up to `size` bytes at byte `offset` without using or moving the file position, so that
// several threads may read one handle at once. Returns false on failure (lastError() tells
// why); on success `count` holds the bytes read, fewer than `size` only at the end.
bool readAt(FileHandle handle, void* buffer, std::size_t size, std::int64_t offset, std::size_t& count);

// The logical sector size of a block device in bytes (512, or 4096 on a 4Kn disk), or 0 for
// anything that is not a block device.
int logicalSectorSize(FileHandle handle);

// Switches direct reads (O_DIRECT: no page cache, no readahead) on or off. Returns false when
// the system refuses, with the reason in lastError(). Direct reads must be of whole sectors,
// at offsets that are multiples of the sector size, into buffers aligned to it.
bool setDirectReads(FileHandle handle, bool on);

// Asks the system to forget what its page cache holds of a byte range, so that the next
// buffered read of it goes to the device.
void dropCachedRange(FileHandle handle, std::int64_t offset, std::int64_t length);

// Tells the system that the handle will be read from start to end, so that it reads ahead
// generously. Only advice: nothing fails if it is not taken.
void adviseSequential(FileHandle handle);

// Where the next bytes an ordinary file stores lie, at or after `from` (SEEK_DATA): a sparse
// file's holes read as zeros without being stored. True with `at` the offset, or -1 when
// nothing is stored from `from` on; false when the system cannot tell (not a file, or a file
// system that does not know), and every byte is then to be taken as stored.
bool nextStoredData(FileHandle handle, std::int64_t from, std::int64_t& at);
// Where the bytes stored from `from` on end: the next hole at or after it, or the file's end.
// False when the system cannot tell.
bool nextHole(FileHandle handle, std::int64_t from, std::int64_t& at);

// The size in bytes of what is open: a block device's capacity, or an ordinary file's length.
// Returns false for anything else (a FIFO, a character device) and for a handle that is not
// open, with the reason in lastError(); `bytes` is then 0.
bool volumeSize(FileHandle handle, std::int64_t& bytes);

// A second descriptor for what `handle` has open, for reading only and through the page cache
// (without direct reads and without the lock), or InvalidHandle with the reason in lastError().
// The system checks the access again: a descriptor handed over by a service for a device this
// user may not open cannot be opened a second time.
FileHandle reopenForReading(FileHandle handle);

// A descriptor of what `handle` has open for reading only, with the same flags (direct reads,
// not blocking) and in place of it: `handle` is closed, and the exclusive lock passes to the new
// descriptor. For handing a volume opened for reading and writing to a process that is only to
// read it. InvalidHandle, with the reason in lastError(), when the system refuses (the handle
// is closed then too); EBUSY when another program took the lock in between.
FileHandle readOnlyInstead(FileHandle handle);

// Releases the handle. An invalid handle is ignored.
void closeHandle(FileHandle handle);

// The system error number left by the last failed call of this thread.
int lastError();

} // namespace platform
