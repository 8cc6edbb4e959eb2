// The editor lock of a store: an advisory lock on a hidden sidecar file, taken through the OS.
//
// flock (and LockFileEx on Windows) locks belong to the open file, so each EditLock has its own and
// two threads of one process exclude each other like two processes do. POSIX record locks would
// not do: they belong to the process, and closing any descriptor of the file drops them.
#include "lock.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cwchar>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support/api.hpp"

#include "names.hpp"

namespace fleetbook {
namespace {

constexpr auto kLockWait = std::chrono::seconds(10);
constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kLongestPause = std::chrono::milliseconds(8);

constexpr std::intptr_t kNoHandle = -1;

// The locks this thread holds, by file: an edit that finds its store here is nested in another
// edit of the same store on the same thread, which would otherwise wait for itself.
thread_local std::vector<FileId> held_here;

enum class Attempt { Locked, Busy, Unsupported };

#ifdef _WIN32

HANDLE as_handle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// The path in the OS's own encoding; null when it cannot be given to the OS.
class NativePath {
  public:
    explicit NativePath(Borrowed text) {
        Py_ssize_t size = 0;
        text_ = PyUnicode_AsWideCharString(text, &size);
        if (text_ == nullptr) {
            PyErr_Clear();
        } else if (std::wcslen(text_) != static_cast<std::size_t>(size)) {
            PyMem_Free(text_);
            text_ = nullptr;
        }
    }
    ~NativePath() { PyMem_Free(text_); }
    NativePath(const NativePath&) = delete;
    NativePath& operator=(const NativePath&) = delete;
    const wchar_t* get() const { return text_; }

  private:
    wchar_t* text_ = nullptr;
};

bool handle_id(HANDLE handle, FileId& id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return false;
    id.volume = info.dwVolumeSerialNumber;
    id.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

std::intptr_t open_lock_file(const wchar_t* path) {
    HANDLE handle =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
    return reinterpret_cast<std::intptr_t>(handle);
}

bool file_id(std::intptr_t handle, FileId& id) {
    return handle_id(as_handle(handle), id);
}

bool path_id(const wchar_t* path, FileId& id) {
    HANDLE handle = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool found = handle_id(handle, id);
    CloseHandle(handle);
    return found;
}

Attempt try_lock(std::intptr_t handle) {
    OVERLAPPED whole{};
    if (LockFileEx(as_handle(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &whole))
        return Attempt::Locked;
    return GetLastError() == ERROR_LOCK_VIOLATION ? Attempt::Busy : Attempt::Unsupported;
}

void unlock(std::intptr_t handle) {
    OVERLAPPED whole{};
    UnlockFileEx(as_handle(handle), 0, 1, 0, &whole);
}

void close_handle(std::intptr_t handle) {
    CloseHandle(as_handle(handle));
}

#else

// The path in the file-system encoding (os.fsencode); null when it cannot be given to the OS.
class NativePath {
  public:
    explicit NativePath(Borrowed text) {
        PyObject* bytes = PyUnicode_EncodeFSDefault(text);
        if (bytes == nullptr) {
            PyErr_Clear();
            return;
        }
        bytes_ = kx::Ref::steal(bytes);
        if (std::strlen(PyBytes_AS_STRING(bytes)) !=
            static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)))
            bytes_ = kx::Ref();
    }
    const char* get() const { return bytes_ ? PyBytes_AS_STRING(bytes_.get()) : nullptr; }

  private:
    kx::Ref bytes_;
};

FileId stat_id(const struct stat& status) {
    return FileId{static_cast<std::uint64_t>(status.st_dev),
                  static_cast<std::uint64_t>(status.st_ino)};
}

// A lock file that root creates in another user's directory goes to that user, who could not open
// it otherwise and would then edit unlocked.
void give_to_directory_owner(int descriptor, const char* path) {
    if (geteuid() != 0) return;
    // The directory part of `path`, without allocating: "." for a bare name, "/" for the root.
    std::array<char, PATH_MAX> directory{'.'};
    if (const char* slash = std::strrchr(path, '/')) {
        const auto length = std::max<std::size_t>(static_cast<std::size_t>(slash - path), 1);
        if (length >= directory.size()) return;
        std::memcpy(directory.data(), path, length);
    }
    struct stat owner{};
    struct stat current{};
    if (stat(directory.data(), &owner) != 0 || fstat(descriptor, &current) != 0) return;
    if (current.st_uid == owner.st_uid && current.st_gid == owner.st_gid) return;
    if (fchown(descriptor, owner.st_uid, owner.st_gid) != 0) {
        // Best effort: the file then stays root's, as it would have without this.
    }
}

std::intptr_t open_lock_file(const char* path) {
    int descriptor = -1;
    do {
        descriptor = open(path, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    } while (descriptor == -1 && errno == EINTR);
    if (descriptor == -1) return kNoHandle;
    give_to_directory_owner(descriptor, path);
    return descriptor;
}

bool file_id(std::intptr_t handle, FileId& id) {
    struct stat status{};
    if (fstat(static_cast<int>(handle), &status) != 0) return false;
    id = stat_id(status);
    return true;
}

bool path_id(const char* path, FileId& id) {
    struct stat status{};
    if (stat(path, &status) != 0) return false;
    id = stat_id(status);
    return true;
}

Attempt try_lock(std::intptr_t handle) {
    if (flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) == 0) return Attempt::Locked;
    return errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR ? Attempt::Busy
                                                                     : Attempt::Unsupported;
}

// Released explicitly: a process forked meanwhile shares the open file, and closing our copy
// alone would leave the lock held for as long as the child keeps its copy.
void unlock(std::intptr_t handle) {
    flock(static_cast<int>(handle), LOCK_UN);
}

void close_handle(std::intptr_t handle) {
    close(static_cast<int>(handle));
}

#endif

// Where an edit of `self` locks: the store's path as text (for messages) and its lock file.
struct Place {
    Ref location;
    Ref lock_path;
};

// None when the store's path cannot be made into a lock path; the edit then runs unlocked and
// meets the same problem, if at all, where it would have met it without the lock.
std::optional<Place> place_of(Borrowed self) {
    try {
        Ref path = kx::getattr(self, names::path_attr);
        Ref location = text_path(path);
        Ref target = kx::call_method(modules.os_path, names::realpath, location);
        return Place{std::move(location), lock_path_for(target)};
    } catch (const kx::PythonError&) {
        for (PyObject* absorbed :
             {PyExc_AttributeError, PyExc_TypeError, PyExc_ValueError, PyExc_OSError}) {
            if (PyErr_ExceptionMatches(absorbed)) {
                PyErr_Clear();
                return std::nullopt;
            }
        }
        throw;
    }
}

[[noreturn]] void raise_nested(Borrowed location) {
    Ref head = kx::unicode("本线程正在编辑 ");
    Ref tail = kx::unicode("，不可在这次编辑中再次编辑它");
    Ref message = kx::concat(head, location, tail);
    kx::raise_instance(PyExc_RuntimeError, message);
}

[[noreturn]] void raise_timeout(Borrowed lock_path) {
    Ref code = kx::checked(PyLong_FromLong(ETIMEDOUT));
    Ref message = kx::unicode("等待编辑锁超时：另一个进程或线程正在编辑 systems.json");
    Ref error = kx::call(PyExc_TimeoutError, code, message, lock_path);
    PyErr_SetObject(PyExc_TimeoutError, error.get());
    kx::throw_python_error();
}

// Polls without blocking, so the wait is bounded and signals are served between attempts; the
// interpreter lock is released while the thread sleeps. False when the file cannot be locked.
bool wait_for_lock(std::intptr_t handle, Borrowed lock_path) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + kLockWait;
    std::chrono::milliseconds pause = kFirstPause;
    for (;;) {
        Attempt attempt = Attempt::Unsupported;
        Py_BEGIN_ALLOW_THREADS;
        attempt = try_lock(handle);
        if (attempt == Attempt::Busy) std::this_thread::sleep_for(pause);
        Py_END_ALLOW_THREADS;
        if (attempt != Attempt::Busy) return attempt == Attempt::Locked;
        kx::checked_status(PyErr_CheckSignals());
        if (Clock::now() >= deadline) raise_timeout(lock_path);
        pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
    }
}

}  // namespace

EditLock::EditLock(Borrowed self) {
    std::optional<Place> place = place_of(self);
    if (!place) return;
    const NativePath native(place->lock_path);
    if (native.get() == nullptr) return;
    const std::intptr_t handle = open_lock_file(native.get());
    if (handle == kNoHandle) return;
    FileId id;
    try {
        if (!file_id(handle, id)) {
            close_handle(handle);
            return;
        }
        if (std::find(held_here.begin(), held_here.end(), id) != held_here.end())
            raise_nested(place->location);
        if (!wait_for_lock(handle, place->lock_path)) {
            close_handle(handle);
            return;
        }
        try {
            held_here.push_back(id);
        } catch (...) {
            unlock(handle);
            throw;
        }
    } catch (...) {
        close_handle(handle);
        throw;
    }
    handle_ = handle;
    id_ = id;
}

EditLock::~EditLock() {
    if (handle_ == kNoHandle) return;
    const auto mine = std::find(held_here.rbegin(), held_here.rend(), id_);
    if (mine != held_here.rend()) held_here.erase(std::next(mine).base());
    unlock(handle_);
    close_handle(handle_);
}

Ref text_path(Borrowed path) {
    Ref location = kx::call_method(modules.os, names::fspath, path);
    if (PyBytes_Check(location.get()))
        location = kx::call_method(modules.os, names::fsdecode, location);
    require_text(location);
    return location;
}

Ref lock_path_for(Borrowed target) {
    Ref directory = kx::call_method(modules.os_path, names::dirname, target);
    Ref name = kx::call_method(modules.os_path, names::basename, target);
    require_text(name);
    Ref leaf = kx::checked(PyUnicode_FromFormat(".%U.lock", name.get()));
    Ref lock_path = kx::call_method(modules.os_path, names::join, directory, leaf);
    require_text(lock_path);
    return lock_path;
}

bool holds_lock(Borrowed lock_path) {
    if (held_here.empty()) return false;
    const NativePath native(lock_path);
    FileId id;
    if (native.get() == nullptr || !path_id(native.get(), id)) return false;
    return std::find(held_here.begin(), held_here.end(), id) != held_here.end();
}

void require_text(Borrowed object) {
    if (PyUnicode_Check(object)) return;
    PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(object)->tp_name);
    kx::throw_python_error();
}

}  // namespace fleetbook
