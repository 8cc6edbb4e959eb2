// One editor at a time per store, and the paths of a store that the lock and the save share.
//
// An edit reads the whole file, changes it in memory and writes it whole; two edits that overlap
// would each write what they read, and the later one would drop what the earlier one confirmed.
// Edits therefore hold an exclusive advisory lock on a hidden sidecar file beside the store file
// from before their read until after their write. Readers take no lock: the save replaces the file
// atomically, so they always see a whole file.
#pragma once

#include <cstdint>
#include <utility>

#include "support/ref.hpp"

namespace fleetbook {

using kx::Borrowed;
using kx::Ref;

// Identifies a file independently of how its path is spelt.
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileId&) const = default;
};

// An open lock file, owned: a descriptor (a HANDLE on Windows), closed when this goes.
class LockFile {
  public:
    static constexpr std::intptr_t kNone = -1;

    LockFile() noexcept = default;
    explicit LockFile(std::intptr_t handle) noexcept : handle_(handle) {}
    LockFile(LockFile&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
    LockFile& operator=(LockFile&& other) noexcept {
        reset(std::exchange(other.handle_, kNone));
        return *this;
    }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile() { reset(); }

    std::intptr_t get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != kNone; }
    // Closes the file held, if any, and holds `handle` instead.
    void reset(std::intptr_t handle = kNone) noexcept;

  private:
    std::intptr_t handle_ = kNone;
};

// Held for the lifetime of an edit: the lock of `self._path`'s store, taken in the constructor and
// released in the destructor, so every path out of the edit (errors included) releases it.
//
// The wait happens in the kernel, which hands a released lock to an earlier waiter, with the
// interpreter lock released; it serves signals and ends with TimeoutError, naming the lock file,
// after about ten seconds. An edit of a store that this thread is already editing (a record's
// method calling back into the registry) raises RuntimeError at once instead of waiting for
// itself. A lock file that cannot be used (not a regular file, not readable, on a file system that
// cannot lock) refuses the edit with an OSError naming it: an edit without the lock could undo
// another editor's confirmed save. Only where no lock file can be made at all (the store's path
// cannot be read; the directory is read-only, missing or full, so the save cannot write either)
// does the edit go ahead unlocked, to fail where it would have failed without the lock.
class EditLock {
  public:
    explicit EditLock(Borrowed self);
    ~EditLock();
    EditLock(const EditLock&) = delete;
    EditLock& operator=(const EditLock&) = delete;

  private:
    LockFile file_;  // none when the edit runs unlocked
    FileId id_;
    unsigned generation_ = 0;  // the process's fork generation when the lock was taken
};

// Makes a child of fork() forget the locks its forking thread held (they are the parent's), so an
// edit in the child waits for the lock instead of counting itself nested. Called at start-up.
void forget_held_locks_after_fork();

// os.fspath(path) as text: a bytes path is decoded as os.fsdecode decodes it, so every name built
// from it is a str.
Ref text_path(Borrowed path);

// The hidden sidecar that locks the store whose file resolves to `target` (a str): ".NAME.lock" in
// the same directory, where NAME is the file's name. Kept for good: removing it would let two
// editors lock two different files of the same name.
Ref lock_path_for(Borrowed target);

// Whether the calling thread holds the lock at `lock_path` (a str) through an EditLock.
bool holds_lock(Borrowed lock_path);

// Raises TypeError unless `object` is a str; names built with "%U" must be.
void require_text(Borrowed object);

}  // namespace fleetbook
