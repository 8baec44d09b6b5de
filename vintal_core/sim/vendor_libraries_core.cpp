// The unisim cascade, natively. See vendor_libraries.cpp for what the module promises; this
// file is how: plain system calls on byte paths, the tools run through the caller.
//
// A compile and its check happen in a staging directory beside the library; only a library
// that passed the check is published, so whatever interrupts a compile (Ctrl-C, SIGTERM,
// SIGKILL) never leaves a library that availability counts. The check costs no second tool
// process: nvc analyses a small design that uses unisim.vcomponents in the same invocation
// (without saving it; an nvc before 1.15, which cannot, analyses it in a second process into
// a library of its own); GHDL's library file is read back and must list every analysed source
// with its current SHA-1 and the package vcomponents (GHDL reports a failed write of that
// file, e.g. on a full disk, by nothing but an incomplete file). Every tool runs in the
// staging directory on absolute paths, so the caller's working directory (where GHDL would
// also look for a unisim-obj08.cf) changes nothing.
//
// Publishing is serialised with flock(2) on the directory that holds the library, held for a
// few renames only: under that lock a builder looks at the library's place and either finds a
// rival's library there (and keeps it: the first published library is never replaced), moves
// a directory that holds no library aside, or publishes with renameat2(RENAME_NOREPLACE),
// which never replaces anything that appeared meanwhile (a file put there is refused and
// kept). A builder that waits long for that lock says which process holds it. Each staging
// directory is held with flock by the process that builds in it; a later builder removes,
// before it compiles and without the publishing lock, the staging directories that no live
// process holds (left by a killed compile), and only those.
//
// Paths are what the caller gave, spelled as pathlib spells them (`normal`), so that the
// tools' arguments and the messages read as they did when they were Path objects.
#include "vendor_libraries_core.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace unisim {
namespace {

constexpr std::array<const char*, 2> package_files = {"unisim_VPKG.vhd", "unisim_VCOMP.vhd"};

[[noreturn]] void fail(const std::string& path) { throw os_failure(errno, path); }

void report(host& h, const std::string& reason) { h.write_err("unisim: " + reason + "\n"); }

void say(host& h, bool verbose, const std::string& text) {
    if (verbose) h.write_out("unisim: " + text + "\n");
}

// ---------------------------------------------------------------------------------------------
// Paths, as pathlib takes them apart

std::string parent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    const std::size_t end = path.find_last_not_of('/', slash);
    return end == std::string::npos ? path.substr(0, slash + 1) : path.substr(0, end + 1);
}

std::string_view name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Path.absolute(): from the current directory, nothing resolved.
std::string absolute(const std::string& path) {
    if (path.starts_with('/')) return path;
    std::string cwd(4096, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE) fail("");
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::strlen(cwd.c_str()));
    return path == "." ? cwd : normal(cwd + "/" + path);
}

// Path.is_relative_to for absolute paths: `inner` is `outer` or lies below it, part by part.
bool is_relative_to(const std::string& inner, const std::string& outer) {
    return inner == outer || inner.starts_with(outer.ends_with('/') ? outer : outer + "/");
}

// ---------------------------------------------------------------------------------------------
// File queries, with pathlib's answers: a missing place (or one a link loop hides) is no file,
// any other failure (no permission, a name too long) is raised.

bool ignorable(int errnum) { return errnum == ENOENT || errnum == ENOTDIR || errnum == EBADF || errnum == ELOOP; }

std::optional<struct stat> status_of(const std::string& path, bool follow = true) {
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) return st;
    if (ignorable(errno)) return std::nullopt;
    fail(path);
}

bool is_file(const std::string& path) {
    const auto st = status_of(path);
    return st && S_ISREG(st->st_mode);
}

bool is_dir(const std::string& path) {
    const auto st = status_of(path);
    return st && S_ISDIR(st->st_mode);
}

// Anything at `path`, a dangling symbolic link included.
bool occupied(const std::string& path) { return status_of(path) || status_of(path, false); }

// The contents of the file at `path` into `data`, whose room is reused: a unisim tree's
// sources are a megabyte, read one after the other.
void read_file(const std::string& path, std::string& data) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(path);
    struct stat st {};
    data.resize(::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 1 << 16);
    std::size_t size = 0;
    for (;;) {
        if (size == data.size()) data.resize(data.size() * 2);
        const ssize_t got = ::read(fd, data.data() + size, data.size() - size);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            const int failure = errno;
            ::close(fd);
            throw os_failure(failure, path);
        }
        size += static_cast<std::size_t>(got);
    }
    ::close(fd);
    data.resize(size);
}

std::string read_file(const std::string& path) {
    std::string data;
    read_file(path, data);
    return data;
}

void write_file(const std::string& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) fail(path);
    while (!data.empty()) {
        const ssize_t put = ::write(fd, data.data(), data.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            const int failure = errno;
            ::close(fd);
            throw os_failure(failure, path);
        }
        data.remove_prefix(static_cast<std::size_t>(put));
    }
    if (::close(fd) != 0) fail(path);
}

// Path.mkdir(parents=True, exist_ok=True), with the mode the umask gives.
void make_dirs(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return;
    if (errno == ENOENT && parent(path) != path) {
        make_dirs(parent(path));
        if (::mkdir(path.c_str(), 0777) == 0) return;
    }
    const int failure = errno;
    if (!is_dir(path)) throw os_failure(failure, path);
}

std::vector<std::string> list_dir(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) fail(path);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int failure = errno;
    ::closedir(dir);
    if (failure != 0) throw os_failure(failure, path);
    return names;
}

// Removes the directory tree in the open directory `fd`, never following a symbolic link,
// as far as it can.
void remove_entries(int fd) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int inner = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner >= 0) remove_entries(inner);
            ::unlinkat(::dirfd(dir), name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(::dirfd(dir), name.c_str(), 0);
        }
    }
    ::closedir(dir);
}

// shutil.rmtree(path, ignore_errors=True): a directory and all in it; a symbolic link or a
// file is left alone.
void remove_tree(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    remove_entries(fd);
    ::rmdir(path.c_str());
}

// os.path.realpath's walk: `rest` resolved part by part below `done`; false with what is left
// unresolved appended, where a loop of links begins.
std::pair<std::string, bool> resolve_into(std::string done, std::string_view rest,
                                          std::map<std::string, std::optional<std::string>>& seen) {
    if (rest.starts_with('/')) done = "/";
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            done = parent(done);
            continue;
        }
        std::string next = join(done, part);
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            done = std::move(next);
            continue;
        }
        if (const auto known = seen.find(next); known != seen.end()) {
            if (known->second) {
                done = *known->second;
                continue;
            }
            return {rest.empty() ? next : join(next, rest), false};
        }
        seen[next] = std::nullopt;
        std::string target(4096, '\0');
        const ssize_t size = ::readlink(next.c_str(), target.data(), target.size());
        if (size < 0) {
            done = std::move(next);
            continue;
        }
        target.resize(static_cast<std::size_t>(size));
        auto [resolved, complete] = resolve_into(done, target, seen);
        if (!complete) return {rest.empty() ? resolved : join(resolved, rest), false};
        seen[next] = resolved;
        done = std::move(resolved);
    }
    return {done, true};
}

// shutil.which(name) for a bare name: os.environ's PATH (CS_PATH without one), its entries in
// order, the first NAME there that exists, may be run and is no directory.
std::optional<std::string> which(std::string_view name, host& h) {
    std::string search;
    if (auto path = h.environ("PATH")) {
        search = std::move(*path);
    } else {
        search.resize(::confstr(_CS_PATH, nullptr, 0));
        if (!search.empty()) ::confstr(_CS_PATH, search.data(), search.size());
        search.resize(std::strlen(search.c_str()));
    }
    if (search.empty()) return std::nullopt;
    std::vector<std::string_view> seen;
    for (std::size_t start = 0; start <= search.size();) {
        std::size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        const std::string_view dir = std::string_view(search).substr(start, end - start);
        start = end + 1;
        if (std::find(seen.begin(), seen.end(), dir) != seen.end()) continue;
        seen.push_back(dir);
        std::string candidate(dir);
        if (!candidate.empty() && !candidate.ends_with('/')) candidate += '/';
        candidate += name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && ::access(candidate.c_str(), X_OK) == 0 && !S_ISDIR(st.st_mode))
            return candidate;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Directories held with flock(2). The lock goes with the descriptor: closing it, or the death
// of the process, releases it.

// How long a builder waits for the publishing lock before it says for whom it waits: a
// publish holds it for a few renames, so a wait this long means a holder that is stuck.
constexpr std::chrono::milliseconds patience{1000};

// The process that holds a flock on the file open as `fd`, as /proc/locks names it
// ("N: FLOCK ADVISORY WRITE PID MAJOR:MINOR:INODE ..."; the lines of waiters carry "->"), or 0.
long lock_holder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return 0;
    long holder = 0;
    char line[512];
    while (holder == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
        char kind[16], where[64];
        long pid = 0;
        if (std::sscanf(line, "%*s %15s %*s %*s %ld %63s", kind, &pid, where) == 3 &&
            std::string_view(kind) == "FLOCK" && std::string_view(where) == wanted)
            holder = pid;
    }
    std::fclose(locks);
    return holder;
}

// True when process `pid` is stopped (Ctrl-Z, SIGSTOP, a debugger): the state that follows the
// command name in /proc/PID/stat.
bool is_stopped(long pid) {
    std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (stat == nullptr) return false;
    char text[1024];
    const std::size_t size = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    const std::string_view line(text, size);
    const std::size_t name_end = line.rfind(')');
    return name_end != std::string_view::npos && name_end + 2 < line.size() &&
           (line[name_end + 2] == 'T' || line[name_end + 2] == 't');
}

class held_directory {
public:
    held_directory() = default;
    held_directory(held_directory&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    held_directory& operator=(held_directory&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    held_directory(const held_directory&) = delete;
    held_directory& operator=(const held_directory&) = delete;
    ~held_directory() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Waits for the lock on the directory `path`; after a short while it says on the error
    // stream which process holds it (and whether that one is stopped), then waits on. The
    // interpreter's signal handlers run while it waits, so Ctrl-C ends the wait.
    static held_directory wait_for(const std::string& path, host& h) {
        held_directory held;
        held.fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (held.fd_ < 0) fail(path);
        const auto start = std::chrono::steady_clock::now();
        for (std::chrono::milliseconds pause{1};; pause = std::min(pause * 2, std::chrono::milliseconds{50})) {
            if (::flock(held.fd_, LOCK_EX | LOCK_NB) == 0) return held;
            if (errno != EWOULDBLOCK && errno != EINTR) fail(path);
            if (std::chrono::steady_clock::now() - start >= patience) break;
            h.wait([pause] { std::this_thread::sleep_for(pause); });
        }
        const long holder = lock_holder(held.fd_);
        std::string who = holder > 0 ? "process " + std::to_string(holder) : "another process";
        std::string waiting = "waiting for " + who + ", which holds the lock on " + shown(path);
        if (holder > 0 && is_stopped(holder))
            waiting += " (it is stopped: `kill -CONT " + std::to_string(holder) + "` lets it go on)";
        report(h, waiting);
        for (;;) {
            int status = 0, failure = 0;
            h.wait([&] {
                status = ::flock(held.fd_, LOCK_EX);
                failure = errno;
            });
            if (status == 0) return held;
            if (failure != EINTR) throw os_failure(failure, path);
        }
    }

    // The lock on the directory at `path` when nobody holds it; an empty hold when another
    // process does, or when `path` is no directory of its own (a symbolic link, a file, gone
    // or replaced meanwhile).
    static held_directory unless_held(const std::string& path) {
        held_directory held;
        held.fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (held.fd_ >= 0 && (::flock(held.fd_, LOCK_EX | LOCK_NB) != 0 || !held.is_at(path))) held = held_directory();
        return held;
    }

    // True when the directory held is the one at `path` now (not moved away or replaced).
    bool is_at(const std::string& path) const {
        struct stat mine {};
        struct stat there {};
        return fd_ >= 0 && ::fstat(fd_, &mine) == 0 && ::lstat(path.c_str(), &there) == 0 &&
               mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
    }

    explicit operator bool() const noexcept { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A builder's place beside the library, on its file system so that publishing is a rename.
// Its names are no longer than the library's own name ("unisim"), so that whatever fits
// PATH_MAX in the library fits while it is built: ".+NNNN" is the directory its builder holds
// (GHDL's library is built in it), ".=NNNN" the library nvc makes for itself, or a replaced
// library on its way out. Only the holder of ".+NNNN" touches ".=NNNN". The numbers recur
// (the lowest free one is taken), so a process that builds many times makes few new names.
struct staging {
    std::string held;
    std::string library;
    held_directory hold;
};

constexpr int staging_digits = 4;
constexpr int staging_names = 36 * 36 * 36 * 36;
constexpr char held_mark = '+';
constexpr char library_mark = '=';

std::string staging_name(char mark, int number) {
    std::string name{'.', mark};
    name.resize(2 + staging_digits);
    for (int digit = staging_digits - 1; digit >= 0; --digit, number /= 36)
        name[2 + digit] = "0123456789abcdefghijklmnopqrstuvwxyz"[number % 36];
    return name;
}

// The number of a staging name with `mark`, or -1 for any other name.
int staging_number(std::string_view name, char mark) {
    if (name.size() != 2 + staging_digits || name[0] != '.' || name[1] != mark) return -1;
    int number = 0;
    for (const char c : name.substr(2)) {
        if (c >= '0' && c <= '9') number = number * 36 + (c - '0');
        else if (c >= 'a' && c <= 'z') number = number * 36 + (c - 'a' + 10);
        else return -1;
    }
    return number;
}

// Takes a fresh staging place beside the library in `parent_dir`. Its directory is made with
// the mode the umask gives, as a tool makes a library directory, since GHDL's library is
// published as it is.
staging make_staging(const std::string& parent_dir) {
    for (int number = 0; number < staging_names; ++number) {
        std::string held = join(parent_dir, staging_name(held_mark, number));
        if (::mkdir(held.c_str(), 0777) != 0) {
            if (errno == EEXIST) continue;
            fail(held);
        }
        // A builder that removes leftovers may take it before us; it removes it, we go on.
        held_directory hold = held_directory::unless_held(held);
        if (!hold) continue;
        std::string library = join(parent_dir, staging_name(library_mark, number));
        remove_tree(library);  // a replaced library whose remover died: ours to remove now
        return {std::move(held), std::move(library), std::move(hold)};
    }
    throw os_failure(EEXIST, join(parent_dir, staging_name(held_mark, staging_names - 1)));
}

// Removes what a staging place holds, while its holder still holds it in its place.
void discard(staging& place) {
    if (place.hold && place.hold.is_at(place.held)) {
        remove_tree(place.library);
        remove_tree(place.held);
    }
    place.hold = held_directory();
}

// Removes the staging places beside `target` that no live process holds (left by a killed
// compile), and only those. It takes no lock that others wait for: each place is removed by
// whoever holds it, so a builder stopped here holds up nobody. The staging directories of
// earlier releases of this module (".unisim-staging-*") are reclaimed as theirs were.
void reclaim_leftovers(const std::string& target, bool verbose, host& h) {
    const std::string parent_dir = parent(target);
    const std::string former = "." + std::string(name_of(target)) + "-staging-";
    for (const std::string& name : list_dir(parent_dir)) {
        const std::string entry = join(parent_dir, name);
        staging left;
        if (const int number = staging_number(name, held_mark); number >= 0) {
            left = {entry, join(parent_dir, staging_name(library_mark, number)), held_directory::unless_held(entry)};
        } else if (const int orphan = staging_number(name, library_mark); orphan >= 0) {
            // Its holder's directory is gone: take that name to remove it.
            std::string held = join(parent_dir, staging_name(held_mark, orphan));
            if (::mkdir(held.c_str(), 0700) != 0) continue;
            held_directory hold = held_directory::unless_held(held);
            left = {std::move(held), entry, std::move(hold)};
        } else if (name.starts_with(former)) {
            left = {entry, {}, held_directory::unless_held(entry)};
        } else {
            continue;
        }
        if (!left.hold) continue;
        say(h, verbose, "removing " + shown(entry) + ", left by an interrupted compile");
        discard(left);
    }
}

// Runs `step(staging)` and removes the staging place afterwards, also when it throws.
template <class Step>
bool with_staging(const std::string& target, bool verbose, host& h, Step&& step) {
    make_dirs(parent(target));
    reclaim_leftovers(target, verbose, h);
    staging place = make_staging(parent(target));
    bool result = false;
    try {
        result = step(place);
    } catch (...) {
        discard(place);
        throw;
    }
    discard(place);
    return result;
}

// Moves the checked library `built` to `target`, under the publishing lock. True when a library
// stands at `target` afterwards: ours, or one that a rival published first (it stays: a
// published library is never pulled from under a user of it). A directory without a library
// in the way is moved into `aside`, which the caller removes once the lock is released.
bool publish(const std::string& built, const std::string& target, const char* marker, bool verbose, staging& aside,
             host& h) {
    const held_directory publishing = held_directory::wait_for(parent(target), h);
    // A directory without a library is moved aside once; something that comes back after
    // that is somebody else's doing and is left alone.
    for (int moved = 0;; ++moved) {
        if (::renameat2(AT_FDCWD, built.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
        int failure = errno;
        // A file system without RENAME_NOREPLACE: the lock keeps builders apart, and a plain
        // rename over an existing name is not tried.
        if (failure == EINVAL) {
            if (!occupied(target)) {
                if (::rename(built.c_str(), target.c_str()) == 0) return true;
                fail(target);
            }
            failure = EEXIST;
        }
        if (failure != EEXIST && failure != ENOTEMPTY) throw os_failure(failure, target);
        if (is_file(join(target, marker))) {
            say(h, verbose, "a library published meanwhile by another process stands at " + shown(target));
            return true;
        }
        if (moved > 0 || !is_dir(target)) {
            report(h, shown(target) +
                          " is in the way: it appeared during the compile and holds no library; move it "
                          "away and try again");
            return false;
        }
        say(h, verbose, "replacing " + shown(target) + ", which holds no library");
        aside = make_staging(parent(target));
        if (::rename(target.c_str(), aside.library.c_str()) != 0) fail(target);
    }
}

// ---------------------------------------------------------------------------------------------
// The tools

// shlex.quote: a word of letters, digits and @%+=:,./- stays as it is.
std::string quoted(std::string_view word) {
    if (word.empty()) return "''";
    const bool safe = std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    });
    if (safe) return std::string(word);
    std::string text = "'";
    for (const char c : word) text += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
    return text + "'";
}

// Runs one tool in `cwd`. Its output is captured: shown in verbose mode, and with the reason
// when the tool fails.
bool run_tool(const std::vector<std::string>& argv, const std::string& cwd, bool verbose, host& h) {
    const std::string command = command_text(argv);
    say(h, verbose, "$ " + command);
    const tool_run done = h.run(argv, cwd);
    if (!done.status) {
        report(h, "cannot run `" + command + "`: " + done.refusal);
        return false;
    }
    if (verbose) {
        if (!done.out.empty()) h.write_out(done.out);
        if (!done.err.empty()) h.write_err(done.err);
    }
    if (*done.status == 0) return true;
    report(h, "`" + command + "` failed with exit status " + std::to_string(*done.status));
    if (!verbose) {
        if (!done.out.empty()) h.write_err(done.out);
        if (!done.err.empty()) h.write_err(done.err);
    }
    return false;
}

constexpr const char* probe_design =
    "library unisim;\n"
    "use unisim.vcomponents.all;\n"
    "entity probe is\n"
    "end entity probe;\n"
    "architecture probe of probe is\n"
    "begin\n"
    "end architecture probe;\n";

// nvc [GLOBAL OPTIONS] COMMAND [OPTIONS] FILES...: the standard and the work library are
// global options and precede "-a" (nvc aborts on --work after it). nvc makes the library
// directory itself. A `probe` is analysed by a second "-a" of the same invocation, against
// the units just analysed, and not saved (--no-save, an analysis option from nvc 1.15 on).
std::vector<std::string> analyse_command(simulator tool, const std::string& work_dir,
                                         const std::vector<std::string>& files, bool models,
                                         const std::string& probe = {}) {
    std::vector<std::string> argv;
    if (tool == simulator::nvc) {
        argv = {"nvc", "--std=2008", "--work=unisim:" + work_dir, "-a"};
        if (models) argv.emplace_back("--relaxed");
    } else {
        argv = {"ghdl", "-a", "--std=08"};
        // Vivado's models lean on Synopsys packages and pre-2008 habits, as GHDL's own vendor
        // script allows for.
        if (models) argv.insert(argv.end(), {"-fexplicit", "-frelaxed", "-fsynopsys", "--no-vital-checks"});
        argv.insert(argv.end(), {"--work=unisim", "--workdir=" + work_dir});
    }
    argv.insert(argv.end(), files.begin(), files.end());
    if (!probe.empty()) argv.insert(argv.end(), {"-a", "--no-save", probe});
    return argv;
}

// Before nvc 1.15 the probe is analysed by a second process, into a library of its own in the
// staging directory, with the staged library mapped as unisim. Its names are short ("p",
// "P.PROBE-PROBE"), so that its files fit wherever the library's own do.
std::vector<std::string> nvc_probe_command(const std::string& library, const std::string& staging_dir,
                                           const std::string& probe) {
    return {"nvc", "--std=2008", "--map=unisim:" + library, "--work=p:" + join(staging_dir, "p"), "-a", probe};
}

// Whether the nvc on PATH analyses a design without saving it; an nvc that cannot say its
// release is taken for an older one (the two-process check works with every release).
bool nvc_analyses_without_saving(bool verbose, host& h) {
    std::optional<release> found;
    try {
        struct stat st {};
        if (const auto nvc = which("nvc", h); nvc && ::stat(nvc->c_str(), &st) == 0)
            found = h.nvc_release({*nvc, real_path(*nvc), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec});
    } catch (const os_failure&) {
        found.reset();
    }
    std::string named = "an nvc that names no release";
    if (found) {
        if (found->major > 1 || (found->major == 1 && found->minor >= 15)) return true;
        named = "nvc " + std::to_string(found->major) + "." + std::to_string(found->minor);
    }
    say(h, verbose, named + " has no --no-save (nvc 1.15): a second nvc process checks the library");
    return false;
}

// A name as os.fsdecode reads it, in code points (a byte that is no UTF-8 as U+DC80..U+DCFF):
// the order in which Python sorts paths.
std::u32string code_points(std::string_view text);

// The primitive models of a full source tree, in the analyse order that Vivado ships beside
// them; without that file, every *.vhd there in name order (hidden ones too, as Path.glob). The order file names files, so its bytes are taken
// as file names.
std::vector<std::string> primitive_models(const std::string& sources) {
    std::vector<std::string> models;
    const std::string primitives = join(sources, "primitive");
    if (!is_dir(primitives)) return models;
    const std::string order = join(primitives, "vhdl_analyze_order");
    if (is_file(order)) {
        const std::string text = read_file(order);
        constexpr std::string_view space = " \t\n\r\v\f";
        for (std::size_t start = text.find_first_not_of(space); start != std::string::npos;) {
            const std::size_t end = std::min(text.find_first_of(space, start), text.size());
            const std::string_view name = std::string_view(text).substr(start, end - start);
            start = text.find_first_not_of(space, end);
            // Only plain names of files in the primitive directory itself.
            if (name.front() == '#' || name.front() == '.' || name.find('/') != std::string_view::npos) continue;
            std::string model = join(primitives, name);
            if (is_file(model)) models.push_back(std::move(model));
        }
        return models;
    }
    std::vector<std::string> names;
    for (std::string& name : list_dir(primitives))
        if (name.ends_with(".vhd")) names.push_back(std::move(name));
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return code_points(a) < code_points(b); });
    for (const std::string& name : names) models.push_back(join(primitives, name));
    return models;
}

enum class model_policy { none, all_or_nothing, keep_accepted };

// Why GHDL's library file in `work` does not hold the analysed `files` as they are now (each
// under its path with its current SHA-1, and the package vcomponents from `vcomp`); empty
// when it does. This is what GHDL reads when a design uses the library.
std::string ghdl_library_fault(const std::string& work, const std::vector<std::string>& files, const std::string& vcomp,
                               host& h) {
    const std::string text = read_file(join(work, ghdl_library_file));
    if (!text.starts_with("v ")) return "it holds " + std::to_string(text.size()) + " bytes and no library header";
    std::string contents;
    for (const std::string& file : files) {
        read_file(file, contents);
        const std::string entry = "\"" + file + "\" \"" + h.sha1(contents) + "\"";
        std::size_t record = std::string::npos;
        for (std::size_t at = text.find(entry); at != std::string::npos; at = text.find(entry, at + 1)) {
            const std::size_t line = text.rfind('\n', at);
            const std::size_t start = line == std::string::npos ? 0 : line + 1;
            if (text.compare(start, 5, "file ") == 0) {
                record = start;
                break;
            }
        }
        if (record == std::string::npos) return "it lists no " + shown(file) + " with that file's current SHA-1";
        if (file != vcomp) continue;
        // The units of a source follow its record, one indented line each.
        bool found = false;
        for (std::size_t line = text.find('\n', record); line != std::string::npos && !found;
             line = text.find('\n', line + 1)) {
            if (text.compare(line + 1, 2, "  ") != 0) break;
            found = text.compare(line + 1, 22, "  package vcomponents ") == 0;
        }
        if (!found) return "it lists no package vcomponents for " + shown(file);
    }
    return {};
}

// True when the file system that holds `dir` has no block or no inode left for this process.
bool file_system_full(const std::string& dir) {
    struct statvfs figures {};
    if (::statvfs(dir.c_str(), &figures) != 0) fail(dir);
    return figures.f_bavail == 0 || figures.f_favail == 0;
}

// The check before publishing: nvc has analysed the probe design against the library in the
// compile's own invocation; GHDL's library file must hold what was analysed.
bool staged_library_serves(simulator tool, const std::string& work, const std::vector<std::string>& analysed,
                           const std::string& vcomp, host& h) {
    const char* marker = tool == simulator::nvc ? nvc_library_marker : ghdl_library_file;
    std::string fault;
    if (!is_file(join(work, marker))) {
        fault = "the compile succeeded but wrote no " + std::string(marker);
    } else if (tool == simulator::ghdl) {
        fault = ghdl_library_fault(work, analysed, vcomp, h);
        if (!fault.empty()) fault = "GHDL's library file " + shown(join(work, marker)) + " is incomplete: " + fault;
    }
    if (fault.empty()) return true;
    // nvc's library directory need not exist; the staging directory that holds it does.
    const std::string place = tool == simulator::nvc ? parent(work) : work;
    if (file_system_full(place))
        fault = std::string(std::strerror(ENOSPC)) + " on the file system of " + shown(place) + " (" + fault +
                ", and the tool reported no error); free some space and try again";
    report(h, fault + "; nothing was published");
    return false;
}

// True when `inner` is `outer` or lies inside it, as written or with symbolic links resolved
// (which also copes with a loop of links).
bool lies_within(const std::string& inner, const std::string& outer) {
    return is_relative_to(inner, outer) || is_relative_to(real_path(inner), real_path(outer));
}

// Compiles the unisim sources in `sources` into a staging library, checks it there and
// publishes it at `target`.
bool compile_unisim(simulator tool, const std::string& given_sources, const std::string& given_target,
                    model_policy models, bool verbose, host& h) {
    const std::string sources = absolute(given_sources);
    const std::string target = absolute(given_target);
    if (!std::all_of(package_files.begin(), package_files.end(),
                     [&](const char* name) { return is_file(join(sources, name)); })) {
        report(h, "no unisim_VPKG.vhd and unisim_VCOMP.vhd in " + shown(sources));
        return false;
    }
    // Publishing replaces what stands in the library's place; sources there would go with it.
    if (lies_within(sources, target)) {
        report(h, "refusing to compile: the unisim sources in " + shown(sources) + " lie in the library's place " +
                      shown(target) + ", which a compile replaces; keep the sources elsewhere (QX_UNISIM_SRC)");
        return false;
    }
    // A leftover directory in the library's place is replaced; a file there is somebody's
    // data, so it is left alone and the compile refused.
    if (occupied(target) && !is_dir(target)) {
        report(h, shown(target) + " is in the way: it exists and is not a directory; move it away and try again");
        return false;
    }
    return with_staging(target, verbose, h, [&](staging& place) {
        // GHDL's library is the held staging directory itself (GHDL writes into an existing
        // directory); nvc makes its library directory beside it, and the probe design lies in it.
        const std::string& staging_dir = place.held;
        const std::string& work = tool == simulator::ghdl ? staging_dir : place.library;
        std::vector<std::string> analysed = {join(sources, package_files[0]), join(sources, package_files[1])};
        std::string probe;
        bool probe_apart = false;
        if (tool == simulator::nvc) {
            probe = join(staging_dir, "unisim_probe.vhd");
            write_file(probe, probe_design);
            probe_apart = !nvc_analyses_without_saving(verbose, h);
        }
        if (!run_tool(analyse_command(tool, work, analysed, false, probe_apart ? std::string() : probe), staging_dir,
                      verbose, h))
            return false;
        if (probe_apart && !run_tool(nvc_probe_command(work, staging_dir, probe), staging_dir, verbose, h))
            return false;

        const std::vector<std::string> found =
            models == model_policy::none ? std::vector<std::string>() : primitive_models(sources);
        if (!found.empty() && models == model_policy::all_or_nothing) {
            if (!run_tool(analyse_command(tool, work, found, true), staging_dir, verbose, h)) return false;
            analysed.insert(analysed.end(), found.begin(), found.end());
        } else if (!found.empty()) {
            std::size_t rejected = 0;
            for (const std::string& model : found) {
                if (run_tool(analyse_command(tool, work, {model}, true), staging_dir, verbose, h))
                    analysed.push_back(model);
                else ++rejected;
            }
            if (rejected > 0)
                report(h, std::to_string(rejected) + " of " + std::to_string(found.size()) +
                              " primitive models were rejected and are left out");
        }
        if (!staged_library_serves(tool, work, analysed, join(sources, "unisim_VCOMP.vhd"), h)) return false;
        // What publishing moves aside is removed once the publishing lock is released.
        staging aside;
        bool published = false;
        try {
            published = publish(work, target, tool == simulator::nvc ? nvc_library_marker : ghdl_library_file, verbose,
                                aside, h);
        } catch (...) {
            discard(aside);
            throw;
        }
        discard(aside);
        return published;
    });
}

// Why this user cannot read the library's place `target` (another user's library, published
// under a strict umask, which this user can neither use nor replace), or empty when it can.
std::string unreadable_library(const std::string& target, const char* marker) {
    const auto refused = [](const os_failure& failure) {
        return failure.errnum() == EACCES || failure.errnum() == EPERM;
    };
    try {
        is_file(join(target, marker));
        return {};
    } catch (const os_failure& failure) {
        if (!refused(failure)) throw;
    }
    // The refusing directory is the deepest one that can still be looked at.
    std::string refusing = target;
    struct stat st {};
    while (::stat(refusing.c_str(), &st) != 0) {
        if (errno != EACCES && errno != EPERM) fail(refusing);
        const std::string up = parent(refusing);
        if (up == refusing) return "the unisim library's place " + shown(target) + " cannot be read by this user";
        refusing = up;
    }
    const bool itself = refusing == target;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "the unisim library's place " + shown(target) + " cannot be read by this user (uid " +
           std::to_string(::geteuid()) + "): " + std::strerror(EACCES) + "; " + shown(refusing) + " belongs to uid " +
           std::to_string(st.st_uid) + " and has mode " + mode + ": its owner can make it readable (`chmod " +
           (itself ? "-R a+rX " : "a+rx ") + shown(refusing) + "`)" +
           (itself ? ", or move it away so that it is built anew" : "");
}

std::u32string code_points(std::string_view text) {
    std::u32string points;
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
        const unsigned char lead = byte(at);
        std::size_t size = lead < 0x80                    ? 1
                           : lead >= 0xc2 && lead <= 0xdf ? 2
                           : lead >= 0xe0 && lead <= 0xef ? 3
                           : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                          : 0;
        // The second byte's range narrows for E0, ED, F0 and F4: no overlong form, no
        // surrogate, nothing above U+10FFFF.
        const unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
        for (std::size_t i = 1; i < size; ++i) {
            const bool fits =
                at + i < text.size() && byte(at + i) >= (i == 1 ? low : 0x80) && byte(at + i) <= (i == 1 ? high : 0xbf);
            if (!fits) size = 0;
        }
        if (size == 0) {
            points.push_back(0xdc00 + lead);
            ++at;
            continue;
        }
        char32_t point = size == 1 ? lead : lead & (0x7f >> size);
        for (std::size_t i = 1; i < size; ++i) point = (point << 6) | (byte(at + i) & 0x3f);
        points.push_back(point);
        at += size;
    }
    return points;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<release> release_in(std::string_view text) {
    constexpr std::string_view name = "nvc ";
    if (!text.starts_with(name)) return std::nullopt;
    const char* const end = text.data() + text.size();
    unsigned major = 0, minor = 0;
    const auto [dot, major_fault] = std::from_chars(text.data() + name.size(), end, major);
    if (major_fault != std::errc() || dot == end || *dot != '.') return std::nullopt;
    if (std::from_chars(dot + 1, end, minor).ec != std::errc()) return std::nullopt;
    return release{major, minor};
}

std::string normal(std::string_view path) {
    std::string result;
    const std::size_t leading = path.find_first_not_of('/');
    const std::size_t slashes = leading == std::string_view::npos ? path.size() : leading;
    if (slashes > 0) result = slashes == 2 ? "//" : "/";
    for (std::size_t start = slashes; start < path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (!result.empty() && !result.ends_with('/')) result += '/';
        result += part;
    }
    return result.empty() ? "." : result;
}

std::string real_path(const std::string& path) {
    std::map<std::string, std::optional<std::string>> seen;
    return normal(resolve_into("/", absolute(path), seen).first);
}

std::string command_text(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& arg : argv) {
        if (!text.empty()) text += ' ';
        text += quoted(arg);
    }
    return shown(text);
}

std::string join(std::string_view path, std::string_view name) {
    if (path.empty() || path == ".") return std::string(name);
    std::string joined(path);
    if (!joined.ends_with('/')) joined += '/';
    return joined.append(name);
}

std::string shown(std::string_view text) {
    const std::u32string points = code_points(text);
    std::string result;
    std::size_t at = 0;
    for (const char32_t point : points) {
        // A byte that is no UTF-8 is one code point of its own; every other code point is
        // copied as its bytes.
        if (point >= 0xdc80 && point <= 0xdcff) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\udc%02x", static_cast<unsigned>(point - 0xdc00));
            result += escape;
            ++at;
            continue;
        }
        const std::size_t size = point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
        result.append(text.substr(at, size));
        at += size;
    }
    return result;
}

user_place in_home(std::string_view relative, host& h) {
    std::optional<std::string> home = h.environ("HOME");
    // Without HOME, or with one that begins with '~', Path.home() has its own answer.
    if (!home || home->starts_with('~')) return {{}, std::string(relative)};
    std::string directory = std::move(*home);
    directory.erase(directory.find_last_not_of('/') + 1);
    return {normal(directory + "/" + std::string(relative)), {}};
}

user_place in_cache(std::string_view relative, host& h) {
    const std::optional<std::string> root = h.environ("XDG_CACHE_HOME");
    // The XDG rules ignore a relative XDG_CACHE_HOME.
    if (root && root->starts_with('/')) return {normal(join(*root, "vintal/" + std::string(relative))), {}};
    return in_home(".cache/vintal/" + std::string(relative), h);
}

std::optional<std::string> vivado_source_dir(host& h) {
    const std::optional<std::string> root = h.environ("XILINX_VIVADO");
    if (!root || root->empty()) return std::nullopt;
    std::string source = normal(join(*root, "data/vhdl/src"));
    if (!is_dir(source)) return std::nullopt;
    return source;
}

std::optional<std::string> named_unisim_sources(host& h) {
    std::optional<std::string> chosen = h.environ("QX_UNISIM_SRC");
    if (!chosen || chosen->empty()) return std::nullopt;
    return normal(*chosen);
}

// GHDL's vendor scripts install the Xilinx libraries under GHDL's own library tree.
std::vector<std::string> ghdl_vendor_library_dirs(host& h) {
    std::vector<std::string> dirs;
    const auto ghdl = which("ghdl", h);
    if (!ghdl) return dirs;
    std::string candidate = join(parent(parent(real_path(*ghdl))), "lib/ghdl/vendors/xilinx-vivado/unisim/v08");
    if (is_dir(candidate)) dirs.push_back(std::move(candidate));
    return dirs;
}

bool sources_in_place(const std::string& sources, bool verbose, host& h) {
    try {
        if (std::all_of(package_files.begin(), package_files.end(),
                        [&](const char* name) { return is_file(join(sources, name)); })) {
            say(h, verbose, "unisim sources: " + shown(sources));
            return true;
        }
    } catch (const os_failure& failure) {
        report(h, "cannot read the unisim sources in " + shown(sources) + ": " + h.describe(failure));
        return false;
    }
    report(h, "no unisim sources: " + shown(sources) +
                  " holds no unisim_VPKG.vhd and unisim_VCOMP.vhd; set QX_UNISIM_SRC to a directory that does "
                  "(the vhdl/src/unisims directory of Xilinx's unisim library) or copy them there");
    return false;
}

// A place that cannot be read holds no library this process can use.
bool holds_library(const std::string& dir, const char* marker) {
    try {
        return is_file(join(dir, marker));
    } catch (const os_failure&) {
        return false;
    }
}

bool ensure(simulator tool, const std::string& target, bool verbose, host& h) {
    const std::string name = tool == simulator::nvc ? "nvc" : "ghdl";
    try {
        const std::string unreadable =
            unreadable_library(target, tool == simulator::nvc ? nvc_library_marker : ghdl_library_file);
        if (!unreadable.empty()) {
            report(h, unreadable);
            return false;
        }
        if (const auto vivado = h.vivado_source_dir()) {
            const std::string sources = join(*vivado, "unisims");
            say(h, verbose, "Tier-1: compiling Vivado's unisim for " + name + " from " + shown(sources));
            if (compile_unisim(tool, sources, target, model_policy::all_or_nothing, verbose, h)) return true;
            // File by file only helps when there are models to leave out.
            if (!primitive_models(sources).empty()) {
                say(h, verbose, "Tier-2: compiling Vivado's unisim for " + name + " file by file");
                if (compile_unisim(tool, sources, target, model_policy::keep_accepted, verbose, h)) return true;
            }
        }
        if (!h.ensure_sources(verbose)) {
            report(h, "no unisim sources to compile for " + name);
            return false;
        }
        const std::string sources = h.unisim_sources();
        say(h, verbose, "Tier-3: compiling unisim for " + name + " from " + shown(sources));
        if (compile_unisim(tool, sources, target, model_policy::all_or_nothing, verbose, h)) return true;
    } catch (const os_failure& failure) {
        report(h, "cannot build unisim for " + name + ": " + h.describe(failure));
    }
    return false;
}

}  // namespace unisim
