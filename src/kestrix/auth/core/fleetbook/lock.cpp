// The editor lock of a store: an advisory lock on a hidden sidecar file, taken through the OS.
//
// flock (and LockFileEx on Windows) locks belong to the open file, so each EditLock has its own and
// two threads of one process exclude each other like two processes do. POSIX record locks would
// not do: they belong to the process, and closing any descriptor of the file drops them.
//
// The sidecar's name is known to everyone who may write the directory, so whatever is found there
// is opened as a stranger's file would be: without following a link, without blocking (a FIFO or a
// device would otherwise hang the open), and kept only when it is a regular file. Its owner is
// changed only when this call created it.
#include "lock.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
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
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support/api.hpp"
#include "support/errors.hpp"

#include "names.hpp"

namespace fleetbook {
namespace {

constexpr auto kLockWait = std::chrono::seconds(10);
// How long a waiting edit sleeps at most before it serves signals and looks at its deadline.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);
// Polling, where the lock is not waited for in the kernel.
constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kLongestPause = std::chrono::milliseconds(8);
// A lock file removed between the attempt to create it and the attempt to open it is looked for
// again this many times.
constexpr int kOpenAttempts = 3;

constexpr std::intptr_t kNoHandle = LockFile::kNone;

// The locks this thread holds, by file: an edit that finds its store here is nested in another
// edit of the same store on the same thread, which would otherwise wait for itself.
thread_local std::vector<FileId> held_here;

// Counts the forks this process came out of as the child. A lock taken in an earlier generation is
// held through an open file the parent shares: the child must neither count it as its own nor
// release it.
std::atomic<unsigned> fork_generation{0};

// The outcome of one attempt to lock.
struct Attempt {
    enum Kind { Locked, Busy, Failed } kind;
    int error;  // the OS's error code of a failure
};

// A lock file opened for the edit, or why there is none.
struct Opened {
    std::intptr_t handle = kNoHandle;
    // When there is no handle: the OS's error code, and whether the file could not be made at all
    // (then the directory cannot take a new file, and the save will fail the same way).
    int error = 0;
    bool cannot_be_made = false;
    // Why a file that was opened is not used (it is not a regular file): a description in UTF-8,
    // with `error` the code to raise with.
    const char* refusal = nullptr;
};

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
            kx::absorb_error({PyExc_ValueError});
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

Opened open_lock_file(const wchar_t* path) {
    Opened opened;
    HANDLE handle = CreateFileW(
        path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Nothing at the name: the directory cannot take a new file.
        opened.cannot_be_made = GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES;
        opened.error = EACCES;
        return opened;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        CloseHandle(handle);
        opened.error = ENOLCK;
        opened.refusal = "不是普通文件";
        return opened;
    }
    opened.handle = reinterpret_cast<std::intptr_t>(handle);
    return opened;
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
        return {Attempt::Locked, 0};
    if (GetLastError() == ERROR_LOCK_VIOLATION) return {Attempt::Busy, 0};
    return {Attempt::Failed, ENOLCK};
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
            kx::absorb_error({PyExc_ValueError});  // UnicodeEncodeError: no name in that encoding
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

// A system call that a signal may interrupt, made with the interpreter lock released and made
// again after an interruption once the signal's handler has run (its exception ends the edit).
template <class Call>
int without_interpreter(Call&& call) {
    for (;;) {
        int result = -1;
        int error = 0;
        Py_BEGIN_ALLOW_THREADS;
        result = call();
        error = errno;
        Py_END_ALLOW_THREADS;
        if (result != -1 || error != EINTR) {
            errno = error;
            return result;
        }
        kx::checked_status(PyErr_CheckSignals());
    }
}

// The directory that holds the lock file, opened only to name it: the file is then created and
// opened relative to that very directory, whose owner a new lock file gets.
class Directory {
  public:
    explicit Directory(const char* path) {
        const char* slash = std::strrchr(path, '/');
        leaf_ = slash == nullptr ? path : slash + 1;
        if (slash == nullptr) return;  // the working directory
        // "/" for a file at the root.
        const std::string directory(path, std::max<std::size_t>(slash - path, 1));
#ifdef O_PATH
        constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
        descriptor_ = without_interpreter([&] { return open(directory.c_str(), kFlags); });
        // A directory that cannot be opened is left to the open of the file itself, by its path.
        if (descriptor_ == -1) leaf_ = path;
    }
    ~Directory() {
        if (descriptor_ >= 0) close(descriptor_);
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    int descriptor() const { return descriptor_ == -1 ? AT_FDCWD : descriptor_; }
    const char* leaf() const { return leaf_; }
    bool owner(struct stat& status) const {
        return descriptor_ >= 0 && fstat(descriptor_, &status) == 0;
    }

  private:
    int descriptor_ = -1;
    const char* leaf_;
};

// Errors of creating a file that say the directory cannot take a new file at all (missing,
// read-only, not ours, full). The save creates its temporary file in that same directory, so it
// will fail too, and an edit without the lock loses nothing.
bool directory_takes_no_file(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case EACCES:
        case EPERM:
        case EROFS:
        case ENOSPC:
        case EDQUOT:
        case ENAMETOOLONG:
        case ELOOP:
            return true;
        default:
            return false;
    }
}

const char* kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "不是普通文件，而是符号链接";
    if (S_ISDIR(mode)) return "不是普通文件，而是目录";
    if (S_ISFIFO(mode)) return "不是普通文件，而是 FIFO";
    if (S_ISSOCK(mode)) return "不是普通文件，而是套接字";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "不是普通文件，而是设备";
    return "不是普通文件";
}

// A lock file that root creates in another user's directory goes to that user, who could not open
// it otherwise. Only a file this call created, with no other name, is given away: a file someone
// planted there (a link to one of root's files) stays as it is.
void give_to_directory_owner(const Directory& directory, int descriptor) {
    if (geteuid() != 0) return;
    struct stat owner{};
    struct stat current{};
    if (!directory.owner(owner) || fstat(descriptor, &current) != 0) return;
    if (current.st_nlink != 1) return;
    if (current.st_uid == owner.st_uid && current.st_gid == owner.st_gid) return;
    if (fchown(descriptor, owner.st_uid, owner.st_gid) != 0) {
        // Best effort: the file then stays root's, as it would have without this.
    }
}

Opened open_lock_file(const char* path) {
    // Neither through a link nor blocking on a FIFO or device; created only when absent.
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    constexpr int kCreateFlags =
        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CREAT | O_EXCL;
    const Directory directory(path);
    Opened opened;
    bool created = false;
    int descriptor = -1;
    for (int attempt = 0; attempt < kOpenAttempts && descriptor == -1; ++attempt) {
        descriptor = without_interpreter(
            [&] { return openat(directory.descriptor(), directory.leaf(), kCreateFlags, 0600); });
        if (descriptor != -1) {
            created = true;
            break;
        }
        if (errno != EEXIST) {
            opened.error = errno;
            opened.cannot_be_made = directory_takes_no_file(errno);
            return opened;
        }
        descriptor = without_interpreter(
            [&] { return openat(directory.descriptor(), directory.leaf(), kFlags); });
        if (descriptor == -1 && errno != ENOENT) break;
    }
    if (descriptor == -1) {
        opened.error = errno;
        // Say what is there when it is not a file (a link, a socket).
        struct stat status{};
        if (fstatat(directory.descriptor(), directory.leaf(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(status.st_mode))
            opened.refusal = kind_of(status.st_mode);
        return opened;
    }
    struct stat status{};
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        opened.error = S_ISDIR(status.st_mode) ? EISDIR : ENOLCK;
        opened.refusal = kind_of(status.st_mode);
        close(descriptor);
        return opened;
    }
    if (created) give_to_directory_owner(directory, descriptor);
    opened.handle = descriptor;
    return opened;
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
    if (flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) == 0) return {Attempt::Locked, 0};
    if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR) return {Attempt::Busy, 0};
    return {Attempt::Failed, errno};
}

// Released explicitly: a process forked meanwhile shares the open file, and closing our copy
// alone would leave the lock held for as long as the child keeps its copy.
void unlock(std::intptr_t handle) {
    flock(static_cast<int>(handle), LOCK_UN);
}

void close_handle(std::intptr_t handle) {
    close(static_cast<int>(handle));
}

// A wait for the lock in the kernel, which hands a released lock to a waiter that was already
// waiting: a blocking flock on a copy of the edit's descriptor (the same open file, so the lock it
// takes is the edit's), made by a helper thread. The edit's thread sleeps on the outcome with the
// interpreter lock released, in slices, so that it serves signals and keeps its deadline; a wait
// it gives up is left to the helper, which releases the lock as soon as it gets it.
class KernelWait {
  public:
    // Starts the helper; null when it cannot be started (the caller then polls).
    static std::shared_ptr<KernelWait> start(int descriptor) {
        LockFile copy(fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
        if (!copy) return nullptr;
        auto wait = std::make_shared<KernelWait>(std::move(copy));
        // The helper takes no signals: they go to threads that can serve them.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            std::thread([wait] { wait->run(); }).detach();
        } catch (...) {  // std::system_error, std::bad_alloc; the copy closes with `wait`
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            return nullptr;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return wait;
    }

    explicit KernelWait(LockFile copy) : copy_(std::move(copy)) {}

    // Sleeps until the helper is done or `slice` has passed; true when it is done.
    bool done_within(std::chrono::milliseconds slice) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, slice, [this] { return done_; });
    }

    // The outcome once done: 0 when the lock is the edit's, else the error of flock.
    int error() {
        const std::lock_guard<std::mutex> guard(mutex_);
        return error_;
    }

    // The edit gives up (its deadline passed, or a signal's handler raised). True when the helper
    // took the lock already: the caller releases it.
    bool abandon() {
        const std::lock_guard<std::mutex> guard(mutex_);
        abandoned_ = true;
        return done_ && error_ == 0;
    }

  private:
    void run() {
        int result = -1;
        int error = 0;
        do {
            result = flock(static_cast<int>(copy_.get()), LOCK_EX);
            error = result == 0 ? 0 : errno;
        } while (result == -1 && error == EINTR);
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            if (abandoned_ && result == 0) flock(static_cast<int>(copy_.get()), LOCK_UN);
            done_ = true;
            error_ = error;
        }
        copy_.reset();
        changed_.notify_all();
    }

    LockFile copy_;  // the helper's: closed by it once done
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    bool abandoned_ = false;
    int error_ = 0;
};

// In a child of fork(), the locks its thread counted as held are the parent's.
void forget_parents_locks() {
    held_here.clear();
    fork_generation.fetch_add(1, std::memory_order_relaxed);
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
    std::optional<Place> place;
    kx::absorbing({PyExc_AttributeError, PyExc_TypeError, PyExc_ValueError, PyExc_OSError}, [&] {
        Ref path = kx::getattr(self, names::path_attr);
        Ref location = text_path(path);
        Ref target = kx::call_method(modules.os_path, names::realpath, location);
        place = Place{std::move(location), lock_path_for(target)};
    });
    return place;
}

[[noreturn]] void raise_nested(Borrowed location) {
    Ref message = kx::format("本线程正在编辑 {}，不可在这次编辑中再次编辑它", location);
    kx::raise_instance(PyExc_RuntimeError, message);
}

[[noreturn]] void raise_timeout(Borrowed lock_path) {
    Ref code = kx::checked(PyLong_FromLong(ETIMEDOUT));
    Ref message = kx::unicode("等待编辑锁超时：另一个进程或线程正在编辑 systems.json");
    Ref error = kx::call(PyExc_TimeoutError, code, message, lock_path);
    PyErr_SetObject(PyExc_TimeoutError, error.get());
    kx::throw_python_error();
}

// An edit without the lock could overwrite what another editor saved meanwhile, so an edit whose
// lock file cannot be used is refused: OSError(code, message, lock_path), the message saying why
// (`reason` in UTF-8, or the text of `code`).
[[noreturn]] void raise_unusable(Borrowed lock_path, int code, const char* reason) {
    Ref number = kx::checked(PyLong_FromLong(code));
    Ref why = reason != nullptr ? kx::unicode(reason)
                                : kx::call_method(modules.os, names::strerror, number);
    Ref message = kx::format(
        "编辑锁不可用（{}）：不加锁的编辑可能覆盖其他编辑已确认的保存，本次编辑未做任何改动", why);
    Ref error = kx::call(PyExc_OSError, number, message, lock_path);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    kx::throw_python_error();
}

// Polls without blocking, so the wait is bounded and signals are served between attempts; the
// interpreter lock is released while the thread sleeps.
void poll_for_lock(std::intptr_t handle, Borrowed lock_path,
                   std::chrono::steady_clock::time_point deadline) {
    std::chrono::milliseconds pause = kFirstPause;
    for (;;) {
        Attempt attempt{Attempt::Failed, 0};
        Py_BEGIN_ALLOW_THREADS;
        attempt = try_lock(handle);
        if (attempt.kind == Attempt::Busy) std::this_thread::sleep_for(pause);
        Py_END_ALLOW_THREADS;
        if (attempt.kind == Attempt::Locked) return;
        if (attempt.kind == Attempt::Failed) raise_unusable(lock_path, attempt.error, nullptr);
        kx::checked_status(PyErr_CheckSignals());
        if (std::chrono::steady_clock::now() >= deadline) raise_timeout(lock_path);
        pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
    }
}

// Takes the lock, waiting at most until about ten seconds from now. Raises when the file cannot
// be locked, when the wait times out, or with the exception of a signal's handler.
void wait_for_lock(std::intptr_t handle, Borrowed lock_path) {
    using Clock = std::chrono::steady_clock;
    const Attempt first = try_lock(handle);
    if (first.kind == Attempt::Locked) return;
    if (first.kind == Attempt::Failed) raise_unusable(lock_path, first.error, nullptr);
    const Clock::time_point deadline = Clock::now() + kLockWait;
#ifdef _WIN32
    poll_for_lock(handle, lock_path, deadline);
#else
    const std::shared_ptr<KernelWait> wait = KernelWait::start(static_cast<int>(handle));
    if (!wait) {
        poll_for_lock(handle, lock_path, deadline);
        return;
    }
    auto give_up = [&] {
        if (wait->abandon()) unlock(handle);
    };
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        bool done = false;
        Py_BEGIN_ALLOW_THREADS;
        done = wait->done_within(std::clamp(left, std::chrono::milliseconds(1), kWaitSlice));
        Py_END_ALLOW_THREADS;
        if (done) {
            const int error = wait->error();
            if (error != 0) raise_unusable(lock_path, error, nullptr);
            return;
        }
        if (PyErr_CheckSignals() != 0) {
            give_up();
            kx::throw_python_error();
        }
        if (Clock::now() >= deadline) {
            give_up();
            raise_timeout(lock_path);
        }
    }
#endif
}

}  // namespace

EditLock::EditLock(Borrowed self) {
    std::optional<Place> place = place_of(self);
    if (!place) return;
    const NativePath native(place->lock_path);
    if (native.get() == nullptr) return;
    const Opened opened = open_lock_file(native.get());
    if (opened.handle == kNoHandle) {
        // No lock file, and none can be made: the directory cannot take the save's file either.
        if (opened.cannot_be_made) return;
        raise_unusable(place->lock_path, opened.error, opened.refusal);
    }
    LockFile file(opened.handle);
    FileId id;
    if (!file_id(file.get(), id)) raise_unusable(place->lock_path, errno, nullptr);
    if (std::find(held_here.begin(), held_here.end(), id) != held_here.end())
        raise_nested(place->location);
    wait_for_lock(file.get(), place->lock_path);
    {
        const kx::OnError release([&] { unlock(file.get()); });
        held_here.push_back(id);
    }
    file_ = std::move(file);
    id_ = id;
    generation_ = fork_generation.load(std::memory_order_relaxed);
}

void LockFile::reset(std::intptr_t handle) noexcept {
    if (handle_ != kNone) close_handle(handle_);
    handle_ = handle;
}

EditLock::~EditLock() {
    if (!file_) return;
    // In a child forked during the edit the lock is the parent's: the child only closes its copy.
    if (generation_ == fork_generation.load(std::memory_order_relaxed)) {
        const auto mine = std::find(held_here.rbegin(), held_here.rend(), id_);
        if (mine != held_here.rend()) held_here.erase(std::next(mine).base());
        unlock(file_.get());
    }
    // The lock file closes with `file_`.
}

void forget_held_locks_after_fork() {
#ifndef _WIN32
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forget_parents_locks); });
#endif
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
