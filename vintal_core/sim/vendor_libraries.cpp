// vintal_core.sim.vendor_libraries: the Xilinx unisim library, compiled for nvc and GHDL.
//
// `ensure_nvc_unisim` / `ensure_ghdl_unisim` go down a cascade and stop at the first tier
// that yields a library:
//   already available  a published library in the simulator's library directory;
//   Tier-1             Vivado's unisim sources (XILINX_VIVADO) compiled whole: packages, then
//                      every primitive model in Vivado's analyse order;
//   Tier-2             the same sources file by file, keeping the models the simulator accepts
//                      (a Vivado release may hold models a given simulator version rejects);
//   Tier-3             without Vivado, a unisim source mirror (QX_UNISIM_SRC, or the copy the
//                      user placed in the cache): its packages, and its primitive models when
//                      the mirror holds them. Sources are never fetched: what gets compiled is
//                      what the user put there, and they are only read: a source directory that
//                      is the library's place or lies inside it is refused.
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
// A failed ensure returns False and prints why on sys.stderr (the tool's own diagnostics
// included); availability answers False when the places cannot be read. Both raise only for
// errors of the interpreter itself (KeyboardInterrupt, MemoryError, a broken attribute).
#include "kit.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace kit::literals;

namespace {

constexpr const char* package_files[] = {"unisim_VPKG.vhd", "unisim_VCOMP.vhd"};

kit::object path_of(const kit::object& value) { return kit::import("pathlib").attr("Path")(value); }

kit::object absolute(const kit::object& value) { return path_of(value).attr("absolute")(); }

kit::object home() { return kit::import("pathlib").attr("Path").attr("home")(); }

kit::object join(const kit::object& path, std::string_view name) { return path.attr("joinpath")(kit::str(name)); }

// Paths may hold bytes that are no UTF-8, which Python keeps as lone surrogates: the tools'
// arguments stay Python text, so such a path reaches the tool byte for byte, ...
kit::object concat(const kit::object& text, const kit::object& more) {
    return kit::check(PyUnicode_Concat(text.ptr(), more.ptr()));
}

kit::object option_with_path(std::string_view option, const kit::object& path) {
    return concat(kit::str(option), kit::import("os").attr("fspath")(path));
}

// ... and messages show those bytes escaped instead of failing on them.
std::string shown(const kit::object& value) {
    kit::object text = kit::check(PyObject_Str(value.ptr()));
    return kit::to_string(text.attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8"));
}

// The bytes of a bytes object, copied.
std::string bytes_of(const kit::object& bytes) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    kit::check_status(PyBytes_AsStringAndSize(bytes.ptr(), &data, &size));
    return {data, static_cast<std::size_t>(size)};
}

// Path.home().joinpath(RELATIVE) as one Path of one text: the home directory read as
// os.path.expanduser reads it, $HOME without its trailing slashes ("/" when nothing is left).
// Path.home() parses twice and runs expanduser's Python code, and each further part is parsed
// again; without a HOME of text it is Path.home() itself.
kit::object in_home(const std::string& relative) {
    PyObject* found = PyObject_GetItem(kit::import("os").attr("environ").ptr(), kit::str("HOME").ptr());
    if (found == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw kit::error();
        PyErr_Clear();
        return home().attr("joinpath")(relative);
    }
    kit::object value = kit::object::steal(found);
    // A HOME that begins with '~' is one Path.home() may refuse.
    if (!PyUnicode_CheckExact(value.ptr()) || PyUnicode_Tailmatch(value.ptr(), kit::str("~").ptr(), 0, 1, -1) != 0)
        return home().attr("joinpath")(relative);
    kit::object directory = value.attr("rstrip")("/");
    kit::object text =
        kit::length(directory) == 0 ? kit::str("/" + relative) : concat(directory, kit::str("/" + relative));
    return path_of(text);
}

// A path as the system calls take it.
std::string native(const kit::object& path) { return bytes_of(kit::import("os").attr("fsencode")(path)); }

// The OSError of the failed system call just made (errno is read before any Python call).
[[noreturn]] void raise_errno(const kit::object& path) {
    const int failure = errno;
    kit::object name = kit::import("os").attr("fspath")(path);
    errno = failure;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw kit::error();
}

void write_line(const char* stream_name, const kit::object& text) {
    PyObject* stream = PySys_GetObject(stream_name);  // borrowed; None without a console
    if (stream == nullptr || stream == Py_None) return;
    kit::object::borrow(stream).attr("write")(text);
    kit::object::borrow(stream).attr("flush")();
}

void report(const std::string& reason) { write_line("stderr", kit::str("unisim: " + reason + "\n")); }

void say(bool verbose, const std::string& text) {
    if (verbose) write_line("stdout", kit::str("unisim: " + text + "\n"));
}

// Failures of the file system and of starting a tool are reported, not raised: the caller
// asked whether a library can be had, and "no, because ..." is the answer.
bool is_os_error(const kit::error& e) { return e.matches(PyExc_OSError); }

std::string error_text(const kit::error& e) { return shown(kit::object::borrow(e.value())); }

std::string command_text(const kit::object& argv) {
    return shown(
        kit::import("shlex").attr("join")(kit::import("builtins").attr("map")(kit::import("os").attr("fspath"), argv)));
}

// Runs one tool through the module's `subprocess` (argv only, never a shell), in `cwd`. Its
// output is captured: shown in verbose mode, and with the reason when the tool fails.
bool run_tool(const kit::object& module, const kit::object& argv, const kit::object& cwd, bool verbose) {
    kit::object subprocess = module.attr("subprocess");
    const std::string command = command_text(argv);
    say(verbose, "$ " + command);
    kit::object completed;
    try {
        completed = subprocess.attr("run")(argv, "stdin"_a = subprocess.attr("DEVNULL"), "capture_output"_a = true,
                                           "text"_a = true, "errors"_a = "replace", "cwd"_a = cwd);
    } catch (const kit::error& e) {
        if (!is_os_error(e)) throw;
        report("cannot run `" + command + "`: " + error_text(e));
        return false;
    }
    kit::object out = completed.attr("stdout"), err = completed.attr("stderr");
    if (verbose) {
        if (!out.is_none()) write_line("stdout", out);
        if (!err.is_none()) write_line("stderr", err);
    }
    const long long status = kit::to_integer(completed.attr("returncode"));
    if (status == 0) return true;
    report("`" + command + "` failed with exit status " + std::to_string(status));
    if (!verbose) {
        if (!out.is_none()) write_line("stderr", out);
        if (!err.is_none()) write_line("stderr", err);
    }
    return false;
}

void remove_tree(const kit::object& path) { kit::import("shutil").attr("rmtree")(path, "ignore_errors"_a = true); }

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

    // Waits for the lock on the directory `path`; after a short while it says on sys.stderr
    // which process holds it (and whether that one is stopped), then waits on. The
    // interpreter's signal handlers run while it waits, so Ctrl-C ends the wait.
    static held_directory wait_for(const kit::object& path) {
        held_directory held = open(path);
        const auto start = std::chrono::steady_clock::now();
        for (std::chrono::milliseconds pause{1};; pause = std::min(pause * 2, std::chrono::milliseconds{50})) {
            if (::flock(held.fd_, LOCK_EX | LOCK_NB) == 0) return held;
            if (errno != EWOULDBLOCK && errno != EINTR) raise_errno(path);
            if (std::chrono::steady_clock::now() - start >= patience) break;
            PyThreadState* state = PyEval_SaveThread();
            std::this_thread::sleep_for(pause);
            PyEval_RestoreThread(state);
            kit::check_status(PyErr_CheckSignals());
        }
        const long holder = lock_holder(held.fd_);
        std::string who = holder > 0 ? "process " + std::to_string(holder) : "another process";
        std::string waiting = "waiting for " + who + ", which holds the lock on " + shown(path);
        if (holder > 0 && is_stopped(holder))
            waiting += " (it is stopped: `kill -CONT " + std::to_string(holder) + "` lets it go on)";
        report(waiting);
        for (;;) {
            PyThreadState* state = PyEval_SaveThread();
            const int status = ::flock(held.fd_, LOCK_EX);
            const int failure = errno;
            PyEval_RestoreThread(state);
            if (status == 0) return held;
            if (failure != EINTR) {
                errno = failure;
                raise_errno(path);
            }
            kit::check_status(PyErr_CheckSignals());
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
    static held_directory open(const kit::object& path) {
        held_directory held;
        held.fd_ = ::open(native(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (held.fd_ < 0) raise_errno(path);
        return held;
    }

    int fd_ = -1;
};

// A builder's place beside the library, on its file system so that publishing is a rename.
// Its names are no longer than the library's own name ("unisim"), so that whatever fits
// PATH_MAX in the library fits while it is built: ".+NNNN" is the directory its builder holds
// (GHDL's library is built in it), ".=NNNN" the library nvc makes for itself, or a replaced
// library on its way out. Only the holder of ".+NNNN" touches ".=NNNN". The numbers recur
// (the lowest free one is taken), so a process that builds many times makes few new names.
struct staging {
    kit::object held;
    kit::object library;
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

// Takes a fresh staging place beside the library in `parent`. Its directory is made with the
// mode the umask gives, as a tool makes a library directory, since GHDL's library is
// published as it is.
staging make_staging(const kit::object& parent) {
    for (int number = 0; number < staging_names; ++number) {
        kit::object held = join(parent, staging_name(held_mark, number));
        const std::string place = native(held);
        if (::mkdir(place.c_str(), 0777) != 0) {
            if (errno == EEXIST) continue;
            raise_errno(held);
        }
        // A builder that removes leftovers may take it before us; it removes it, we go on.
        held_directory hold = held_directory::unless_held(place);
        if (!hold) continue;
        kit::object library = join(parent, staging_name(library_mark, number));
        remove_tree(library);  // a replaced library whose remover died: ours to remove now
        return {held, library, std::move(hold)};
    }
    errno = EEXIST;
    raise_errno(join(parent, staging_name(held_mark, staging_names - 1)));
}

// Removes what a staging place holds, while its holder still holds it in its place.
void discard(staging& place) {
    if (place.hold && place.hold.is_at(native(place.held))) {
        remove_tree(place.library);
        remove_tree(place.held);
    }
    place.hold = held_directory();
}

// The staging directories of earlier releases of this module, reclaimed as theirs were.
kit::object former_staging_prefix(const kit::object& target) {
    return concat(concat(kit::str("."), target.attr("name")), kit::str("-staging-"));
}

// Removes the staging places beside `target` that no live process holds (left by a killed
// compile), and only those. It takes no lock that others wait for: each place is removed by
// whoever holds it, so a builder stopped here holds up nobody.
void reclaim_leftovers(const kit::object& target, bool verbose) {
    kit::object parent = target.attr("parent");
    kit::object former = former_staging_prefix(target);
    for (const kit::object& entry : kit::iterate(parent.attr("iterdir")())) {
        kit::object name_object = entry.attr("name");
        const std::string name = native(name_object);
        if (const int number = staging_number(name, held_mark); number >= 0) {
            staging left{entry, join(parent, staging_name(library_mark, number)),
                         held_directory::unless_held(native(entry))};
            if (!left.hold) continue;
            say(verbose, "removing " + shown(entry) + ", left by an interrupted compile");
            discard(left);
        } else if (const int orphan = staging_number(name, library_mark); orphan >= 0) {
            // Its holder's directory is gone: take that name to remove it.
            kit::object held = join(parent, staging_name(held_mark, orphan));
            if (::mkdir(native(held).c_str(), 0700) != 0) continue;
            staging left{held, entry, held_directory::unless_held(native(held))};
            if (!left.hold) continue;
            say(verbose, "removing " + shown(entry) + ", left by an interrupted compile");
            discard(left);
        } else if (name_object.attr("startswith")(former).truthy()) {
            held_directory left = held_directory::unless_held(native(entry));
            if (!left) continue;
            say(verbose, "removing " + shown(entry) + ", left by an interrupted compile");
            remove_tree(entry);
        }
    }
}

// Runs `step(staging)` and removes the staging place afterwards, also when it raises.
template <class Step>
bool with_staging(const kit::object& target, bool verbose, Step&& step) {
    target.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    reclaim_leftovers(target, verbose);
    staging place = make_staging(target.attr("parent"));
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

// Anything at `path`, a dangling symbolic link included.
bool occupied(const kit::object& path) {
    if (path.attr("exists")().truthy()) return true;
    return path.attr("is_symlink")().truthy();
}

constexpr const char* nvc_library_marker = "_NVC_LIB";
constexpr const char* ghdl_library_file = "unisim-obj08.cf";

bool holds_library(const kit::object& dir, const char* marker) { return join(dir, marker).attr("is_file")().truthy(); }

// Moves the checked library `built` to `target`, under the publishing lock. True when a library
// stands at `target` afterwards: ours, or one that a rival published first (it stays: a
// published library is never pulled from under a user of it). A directory without a library
// in the way is moved into `aside`, which the caller removes once the lock is released.
bool publish(const kit::object& built, const kit::object& target, const char* marker, bool verbose, staging& aside) {
    held_directory publishing = held_directory::wait_for(target.attr("parent"));
    const std::string from = native(built);
    const std::string to = native(target);
    // A directory without a library is moved aside once; something that comes back after
    // that is somebody else's doing and is left alone.
    for (int moved = 0;; ++moved) {
        int failure = 0;
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
        failure = errno;
        // A file system without RENAME_NOREPLACE: the lock keeps builders apart, and a plain
        // rename over an existing name is not tried.
        if (failure == EINVAL) {
            if (!occupied(target)) {
                if (::rename(from.c_str(), to.c_str()) == 0) return true;
                raise_errno(target);
            }
            failure = EEXIST;
        }
        if (failure != EEXIST && failure != ENOTEMPTY) {
            errno = failure;
            raise_errno(target);
        }
        if (holds_library(target, marker)) {
            say(verbose, "a library published meanwhile by another process stands at " + shown(target));
            return true;
        }
        if (moved > 0 || !target.attr("is_dir")().truthy()) {
            report(shown(target) +
                   " is in the way: it appeared during the compile and holds no library; move it "
                   "away and try again");
            return false;
        }
        say(verbose, "replacing " + shown(target) + ", which holds no library");
        aside = make_staging(target.attr("parent"));
        kit::import("os").attr("rename")(target, aside.library);
    }
}

bool holds_package_files(const kit::object& dir) {
    for (const char* name : package_files)
        if (!join(dir, name).attr("is_file")().truthy()) return false;
    return true;
}

// RELATIVE (parts joined by '/') in the cache of this toolkit: $XDG_CACHE_HOME/vintal,
// ~/.cache/vintal without it (the XDG rules ignore a relative XDG_CACHE_HOME). One path made,
// not one per part: each join parses the path anew.
kit::object in_cache(const std::string& relative) {
    kit::object value = kit::environ_get("XDG_CACHE_HOME");
    if (!value.is_none() && value.truthy()) {
        kit::object root = path_of(value);
        if (root.attr("is_absolute")().truthy()) return root.attr("joinpath")("vintal/" + relative);
    }
    return in_home(".cache/vintal/" + relative);
}

// ---------------------------------------------------------------------------------------------
// _ghdl_unisim_read_dirs

// GHDL's vendor scripts install the Xilinx libraries under GHDL's own library tree.
kit::object ghdl_unisim_read_dirs() {
    kit::object dirs = kit::list();
    kit::object ghdl = kit::import("shutil").attr("which")("ghdl");
    if (ghdl.is_none()) return dirs;
    kit::object prefix = path_of(ghdl).attr("resolve")().attr("parent").attr("parent");
    kit::object vendors = join(join(join(prefix, "lib"), "ghdl"), "vendors");
    kit::object candidate = join(join(join(vendors, "xilinx-vivado"), "unisim"), "v08");
    if (candidate.attr("is_dir")().truthy()) kit::append(dirs, candidate);
    return dirs;
}

// ---------------------------------------------------------------------------------------------
// _vivado_source_dir

kit::object vivado_source_dir() {
    kit::object root = kit::environ_get("XILINX_VIVADO");
    if (root.is_none() || !root.truthy()) return kit::none();
    kit::object source = join(join(join(path_of(root), "data"), "vhdl"), "src");
    return source.attr("is_dir")().truthy() ? source : kit::none();
}

// ---------------------------------------------------------------------------------------------
// _resolve_unisim_path and _ensure_unisim_sources

kit::object mirror_root() { return in_cache("unisim-src"); }

kit::object resolve_unisim_path() {
    kit::object chosen = kit::environ_get("QX_UNISIM_SRC");
    if (!chosen.is_none() && chosen.truthy()) return path_of(chosen);
    return mirror_root();
}

bool ensure_unisim_sources(const kit::object& module, bool verbose) {
    kit::object sources = path_of(module.attr("_resolve_unisim_path")());
    try {
        if (holds_package_files(sources)) {
            say(verbose, "unisim sources: " + shown(sources));
            return true;
        }
    } catch (const kit::error& e) {
        if (!is_os_error(e)) throw;
        report("cannot read the unisim sources in " + shown(sources) + ": " + error_text(e));
        return false;
    }
    report("no unisim sources: " + shown(sources) +
           " holds no unisim_VPKG.vhd and unisim_VCOMP.vhd; set QX_UNISIM_SRC to a directory that does "
           "(the vhdl/src/unisims directory of Xilinx's unisim library) or copy them there");
    return false;
}

// ---------------------------------------------------------------------------------------------
// nvc_unisim_available and ghdl_unisim_available

kit::object nvc_unisim_library(const kit::object& module) {
    return join(path_of(module.attr("_nvc_lib_dir")()), "unisim");
}

// A place that cannot be read holds no library this process can use.
template <class Query>
bool unless_unreadable(Query&& query) {
    try {
        return query();
    } catch (const kit::error& e) {
        if (!is_os_error(e)) throw;
        return false;
    }
}

bool nvc_unisim_available(const kit::object& module) {
    kit::object library = nvc_unisim_library(module);
    return unless_unreadable([&] { return holds_library(library, nvc_library_marker); });
}

bool ghdl_unisim_available(const kit::object& module) {
    kit::object workdir = path_of(module.attr("GHDL_UNISIM_WORKDIR"));
    if (unless_unreadable([&] { return holds_library(workdir, ghdl_library_file); })) return true;
    for (const kit::object& dir : kit::iterate(module.attr("_ghdl_unisim_read_dirs")())) {
        kit::object place = path_of(dir);
        if (unless_unreadable([&] { return holds_library(place, ghdl_library_file); })) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// ensure_nvc_unisim and ensure_ghdl_unisim

enum class simulator { nvc, ghdl };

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
kit::object analyse_command(simulator tool, const kit::object& work_dir, const kit::object& files, bool models,
                            const kit::object& probe = {}) {
    kit::object argv;
    if (tool == simulator::nvc) {
        argv = kit::list(
            {kit::str("nvc"), kit::str("--std=2008"), option_with_path("--work=unisim:", work_dir), kit::str("-a")});
        if (models) kit::append(argv, kit::str("--relaxed"));
    } else {
        argv = kit::list({kit::str("ghdl"), kit::str("-a"), kit::str("--std=08")});
        // Vivado's models lean on Synopsys packages and pre-2008 habits, as GHDL's own vendor
        // script allows for.
        if (models)
            for (const char* option : {"-fexplicit", "-frelaxed", "-fsynopsys", "--no-vital-checks"})
                kit::append(argv, kit::str(option));
        kit::append(argv, kit::str("--work=unisim"));
        kit::append(argv, option_with_path("--workdir=", work_dir));
    }
    for (const kit::object& file : kit::iterate(files)) kit::append(argv, file);
    if (probe.valid()) {
        kit::append(argv, kit::str("-a"));
        kit::append(argv, kit::str("--no-save"));
        kit::append(argv, probe);
    }
    return argv;
}

// Before nvc 1.15 the probe is analysed by a second process, into a library of its own in the
// staging directory, with the staged library mapped as unisim. Its names are short ("p",
// "P.PROBE-PROBE"), so that its files fit wherever the library's own do.
kit::object nvc_probe_command(const kit::object& library, const kit::object& staging_dir, const kit::object& probe) {
    return kit::list({kit::str("nvc"), kit::str("--std=2008"), option_with_path("--map=unisim:", library),
                      option_with_path("--work=p:", join(staging_dir, "p")), kit::str("-a"), probe});
}

// The release that nvc's --version names on its first line, "nvc MAJOR.MINOR...".
std::optional<std::pair<long long, long long>> release_in(std::string_view text) {
    constexpr std::string_view name = "nvc ";
    if (!text.starts_with(name)) return std::nullopt;
    const char* const end = text.data() + text.size();
    unsigned major = 0, minor = 0;
    const auto [dot, major_fault] = std::from_chars(text.data() + name.size(), end, major);
    if (major_fault != std::errc() || dot == end || *dot != '.') return std::nullopt;
    if (std::from_chars(dot + 1, end, minor).ec != std::errc()) return std::nullopt;
    return std::pair<long long, long long>{major, minor};
}

// The release of the nvc on PATH as (major, minor), or None when there is none or it does not
// name its release as "nvc MAJOR.MINOR...". Asked once per executable (its resolved path and
// modification time), through the module's `subprocess`; the answers are kept in the module's
// `_nvc_releases`.
kit::object nvc_release(const kit::object& module) {
    kit::object found = kit::which(kit::import("shutil"), "nvc");
    if (found.is_none()) return kit::none();
    kit::object os = kit::import("os");
    kit::object key = kit::tuple({os.attr("path").attr("realpath")(found), os.attr("stat")(found).attr("st_mtime_ns")});
    kit::object releases = module.attr("_nvc_releases");
    if (kit::contains(releases, key)) return releases[key];
    kit::object subprocess = module.attr("subprocess");
    kit::object completed =
        subprocess.attr("run")(kit::list({found, kit::str("--version")}), "stdin"_a = subprocess.attr("DEVNULL"),
                               "capture_output"_a = true, "text"_a = true, "errors"_a = "replace");
    kit::object release = kit::none();
    kit::object out = completed.attr("stdout");
    if (kit::to_integer(completed.attr("returncode")) == 0 && !out.is_none()) {
        if (const auto found_release = release_in(kit::to_string(out)))
            release = kit::tuple({kit::integer(found_release->first), kit::integer(found_release->second)});
    }
    kit::set_item(releases, key, release);
    return release;
}

// Whether the nvc on PATH analyses a design without saving it; an nvc that cannot say its
// release is taken for an older one (the two-process check works with every release).
bool nvc_analyses_without_saving(const kit::object& module, bool verbose) {
    kit::object release;
    try {
        release = nvc_release(module);
    } catch (const kit::error& e) {
        if (!is_os_error(e)) throw;
        release = kit::none();
    }
    std::string named = "an nvc that names no release";
    if (!release.is_none()) {
        const std::vector<kit::object> parts = kit::unpack(release, 2);
        const long long major = kit::to_integer(parts[0]), minor = kit::to_integer(parts[1]);
        if (major > 1 || (major == 1 && minor >= 15)) return true;
        named = "nvc " + std::to_string(major) + "." + std::to_string(minor);
    }
    say(verbose, named + " has no --no-save (nvc 1.15): a second nvc process checks the library");
    return false;
}

// The primitive models of a full source tree, in the analyse order that Vivado ships beside
// them; without that file, in name order. The order file names files, so its bytes are read
// as file names are, whatever their encoding.
kit::object primitive_models(const kit::object& sources) {
    kit::object models = kit::list();
    kit::object primitives = join(sources, "primitive");
    if (!primitives.attr("is_dir")().truthy()) return models;
    kit::object order = join(primitives, "vhdl_analyze_order");
    if (order.attr("is_file")().truthy()) {
        kit::object fsdecode = kit::import("os").attr("fsdecode");
        for (const kit::object& entry : kit::iterate(order.attr("read_bytes")().attr("split")())) {
            // Only plain names of files in the primitive directory itself.
            const std::string name = bytes_of(entry);
            if (name.empty() || name.front() == '#' || name.front() == '.' || name.find('/') != std::string::npos)
                continue;
            kit::object model = primitives.attr("joinpath")(fsdecode(entry));
            if (model.attr("is_file")().truthy()) kit::append(models, model);
        }
        return models;
    }
    kit::object found = kit::import("builtins").attr("sorted")(primitives.attr("glob")("*.vhd"));
    for (const kit::object& model : kit::iterate(found)) kit::append(models, model);
    return models;
}

enum class model_policy { none, all_or_nothing, keep_accepted };

// Why GHDL's library file in `work` does not hold the analysed `files` as they are now (each
// under its path with its current SHA-1, and the package vcomponents from `vcomp`); empty
// when it does. This is what GHDL reads when a design uses the library.
std::string ghdl_library_fault(const kit::object& work, const kit::object& files, const kit::object& vcomp) {
    const std::string text = bytes_of(join(work, ghdl_library_file).attr("read_bytes")());
    if (text.rfind("v ", 0) != 0) return "it holds " + std::to_string(text.size()) + " bytes and no library header";
    kit::object sha1 = kit::import("hashlib").attr("sha1");
    for (const kit::object& file : kit::iterate(files)) {
        const std::string digest = kit::to_string(sha1(file.attr("read_bytes")()).attr("hexdigest")());
        std::string entry(1, '"');
        entry.append(native(file)).append("\" \"").append(digest).push_back('"');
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
        if (!(file == vcomp)) continue;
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
bool file_system_full(const kit::object& dir) {
    kit::object figures = kit::import("os").attr("statvfs")(dir);
    return kit::to_integer(figures.attr("f_bavail")) == 0 || kit::to_integer(figures.attr("f_favail")) == 0;
}

// The check before publishing: nvc has analysed the probe design against the library in the
// compile's own invocation; GHDL's library file must hold what was analysed.
bool staged_library_serves(simulator tool, const kit::object& work, const kit::object& analysed,
                           const kit::object& vcomp) {
    const char* marker = tool == simulator::nvc ? nvc_library_marker : ghdl_library_file;
    std::string fault;
    if (!join(work, marker).attr("is_file")().truthy()) {
        fault = "the compile succeeded but wrote no " + std::string(marker);
    } else if (tool == simulator::ghdl) {
        fault = ghdl_library_fault(work, analysed, vcomp);
        if (!fault.empty()) fault = "GHDL's library file " + shown(join(work, marker)) + " is incomplete: " + fault;
    }
    if (fault.empty()) return true;
    // nvc's library directory need not exist; the staging directory that holds it does.
    const kit::object place = tool == simulator::nvc ? work.attr("parent") : work;
    if (file_system_full(place)) {
        kit::object text = kit::import("os").attr("strerror")(ENOSPC);
        fault = kit::to_string(text) + " on the file system of " + shown(place) + " (" + fault +
                ", and the tool reported no error); free some space and try again";
    }
    report(fault + "; nothing was published");
    return false;
}

// True when `inner` is `outer` or lies inside it, as written or with symbolic links resolved
// (realpath, which also copes with a loop of links).
bool lies_within(const kit::object& inner, const kit::object& outer) {
    kit::object realpath = kit::import("os").attr("path").attr("realpath");
    for (const bool resolved : {false, true}) {
        kit::object a = resolved ? path_of(realpath(inner)) : inner;
        kit::object b = resolved ? path_of(realpath(outer)) : outer;
        if (a.attr("is_relative_to")(b).truthy()) return true;
    }
    return false;
}

// Compiles the unisim sources in `sources` into a staging library, checks it there and
// publishes it at `target`.
bool compile_unisim(const kit::object& module, simulator tool, const kit::object& given_sources,
                    const kit::object& given_target, model_policy models, bool verbose) {
    kit::object sources = absolute(given_sources);
    kit::object target = absolute(given_target);
    if (!holds_package_files(sources)) {
        report("no unisim_VPKG.vhd and unisim_VCOMP.vhd in " + shown(sources));
        return false;
    }
    // Publishing replaces what stands in the library's place; sources there would go with it.
    if (lies_within(sources, target)) {
        report("refusing to compile: the unisim sources in " + shown(sources) + " lie in the library's place " +
               shown(target) + ", which a compile replaces; keep the sources elsewhere (QX_UNISIM_SRC)");
        return false;
    }
    // A leftover directory in the library's place is replaced; a file there is somebody's
    // data, so it is left alone and the compile refused.
    if (occupied(target) && !target.attr("is_dir")().truthy()) {
        report(shown(target) + " is in the way: it exists and is not a directory; move it away and try again");
        return false;
    }
    return with_staging(target, verbose, [&](staging& place) {
        // GHDL's library is the held staging directory itself (GHDL writes into an existing
        // directory); nvc makes its library directory beside it, and the probe design lies in it.
        const kit::object& staging_dir = place.held;
        kit::object work = tool == simulator::ghdl ? staging_dir : place.library;
        kit::object packages = kit::list();
        for (const char* name : package_files) kit::append(packages, join(sources, name));
        kit::object probe;
        bool probe_apart = false;
        if (tool == simulator::nvc) {
            probe = join(staging_dir, "unisim_probe.vhd");
            probe.attr("write_text")(kit::str(probe_design));
            probe_apart = !nvc_analyses_without_saving(module, verbose);
        }
        if (!run_tool(module, analyse_command(tool, work, packages, false, probe_apart ? kit::object() : probe),
                      staging_dir, verbose))
            return false;
        if (probe_apart && !run_tool(module, nvc_probe_command(work, staging_dir, probe), staging_dir, verbose))
            return false;

        kit::object analysed = kit::import("builtins").attr("list")(packages);
        kit::object found = models == model_policy::none ? kit::list() : primitive_models(sources);
        if (kit::length(found) > 0 && models == model_policy::all_or_nothing) {
            if (!run_tool(module, analyse_command(tool, work, found, true), staging_dir, verbose)) return false;
            analysed.attr("extend")(found);
        } else if (kit::length(found) > 0) {
            long long rejected = 0;
            for (const kit::object& model : kit::iterate(found)) {
                if (run_tool(module, analyse_command(tool, work, kit::list({model}), true), staging_dir, verbose))
                    kit::append(analysed, model);
                else ++rejected;
            }
            if (rejected > 0)
                report(std::to_string(rejected) + " of " + std::to_string(kit::length(found)) +
                       " primitive models were rejected and are left out");
        }
        if (!staged_library_serves(tool, work, analysed, join(sources, "unisim_VCOMP.vhd"))) return false;
        // What publishing moves aside is removed once the publishing lock is released.
        staging aside;
        bool published = false;
        try {
            published =
                publish(work, target, tool == simulator::nvc ? nvc_library_marker : ghdl_library_file, verbose, aside);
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
std::string unreadable_library(const kit::object& target, const char* marker) {
    try {
        holds_library(target, marker);
        return {};
    } catch (const kit::error& e) {
        if (!e.matches(PyExc_PermissionError)) throw;
    }
    // The refusing directory is the deepest one that can still be looked at.
    kit::object os = kit::import("os");
    kit::object refusing = target;
    kit::object status;
    for (;;) {
        try {
            status = os.attr("stat")(refusing);
            break;
        } catch (const kit::error& e) {
            if (!e.matches(PyExc_PermissionError)) throw;
        }
        kit::object up = refusing.attr("parent");
        if (up == refusing) return "the unisim library's place " + shown(target) + " cannot be read by this user";
        refusing = up;
    }
    const bool itself = refusing == target;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04llo", kit::to_integer(status.attr("st_mode")) & 07777);
    return "the unisim library's place " + shown(target) + " cannot be read by this user (uid " +
           std::to_string(::geteuid()) + "): " + kit::to_string(os.attr("strerror")(EACCES)) + "; " + shown(refusing) +
           " belongs to uid " + std::to_string(kit::to_integer(status.attr("st_uid"))) + " and has mode " + mode +
           ": its owner can make it readable (`chmod " + (itself ? "-R a+rX " : "a+rx ") + shown(refusing) + "`)" +
           (itself ? ", or move it away so that it is built anew" : "");
}

bool available(const kit::object& module, simulator tool) {
    return tool == simulator::nvc ? nvc_unisim_available(module) : ghdl_unisim_available(module);
}

kit::object ensure_unisim(const kit::object& module, simulator tool, bool verbose) {
    if (available(module, tool)) return kit::boolean(true);
    const char* name = tool == simulator::nvc ? "nvc" : "ghdl";
    try {
        kit::object target =
            tool == simulator::nvc ? nvc_unisim_library(module) : path_of(module.attr("GHDL_UNISIM_WORKDIR"));
        const std::string unreadable =
            unreadable_library(target, tool == simulator::nvc ? nvc_library_marker : ghdl_library_file);
        if (!unreadable.empty()) {
            report(unreadable);
            return kit::boolean(false);
        }
        kit::object vivado = module.attr("_vivado_source_dir")();
        if (!vivado.is_none()) {
            kit::object sources = join(path_of(vivado), "unisims");
            say(verbose, std::string("Tier-1: compiling Vivado's unisim for ") + name + " from " + shown(sources));
            if (compile_unisim(module, tool, sources, target, model_policy::all_or_nothing, verbose))
                return kit::boolean(true);
            // File by file only helps when there are models to leave out.
            if (kit::length(primitive_models(sources)) > 0) {
                say(verbose, std::string("Tier-2: compiling Vivado's unisim for ") + name + " file by file");
                if (compile_unisim(module, tool, sources, target, model_policy::keep_accepted, verbose))
                    return kit::boolean(true);
            }
        }
        if (!module.attr("_ensure_unisim_sources")("verbose"_a = verbose).truthy()) {
            report(std::string("no unisim sources to compile for ") + name);
            return kit::boolean(false);
        }
        kit::object sources = path_of(module.attr("_resolve_unisim_path")());
        say(verbose, std::string("Tier-3: compiling unisim for ") + name + " from " + shown(sources));
        if (compile_unisim(module, tool, sources, target, model_policy::all_or_nothing, verbose))
            return kit::boolean(true);
    } catch (const kit::error& e) {
        if (!is_os_error(e)) throw;
        report(std::string("cannot build unisim for ") + name + ": " + error_text(e));
    }
    return kit::boolean(false);
}

// ---------------------------------------------------------------------------------------------
// The module

kit::param verbose_flag() { return kit::param("verbose").defaults_to(kit::boolean(false)); }

void body(const kit::module& m) {
    m.set("subprocess", kit::import("subprocess"));
    // (resolved path, modification time) of an nvc executable -> its release, as asked once.
    m.set("_nvc_releases", kit::dict());

    m.set("GHDL_UNISIM_WORKDIR", in_cache("ghdl/unisim"));

    m.def("_ghdl_unisim_read_dirs", {}, [](const kit::call&) { return ghdl_unisim_read_dirs(); },
          {.doc = "Further directories that may hold a compiled unisim for GHDL, as a new list."});

    m.def("_nvc_lib_dir", {}, [](const kit::call&) { return in_home(".nvc/lib"); },
          {.doc = "nvc's user library directory, where unisim is published."});

    m.def("_vivado_source_dir", {}, [](const kit::call&) { return vivado_source_dir(); },
          {.doc = "Vivado's VHDL source tree ($XILINX_VIVADO/data/vhdl/src), or None without one."});

    m.def("_resolve_unisim_path", {}, [](const kit::call&) { return resolve_unisim_path(); },
          {.doc = "The directory of the unisim source mirror: $QX_UNISIM_SRC, or the mirror in the\n"
                  "user's cache."});

    m.def("_ensure_unisim_sources", {verbose_flag()},
          [](const kit::call& c) { return kit::boolean(ensure_unisim_sources(c.module(), c[0].truthy())); },
          {.doc = "True when the unisim package sources are in the mirror; otherwise says where they\n"
                  "belong and answers False."});

    m.def("nvc_unisim_available", {}, [](const kit::call& c) { return kit::boolean(nvc_unisim_available(c.module())); },
          {.doc = "True when nvc's library directory holds a published unisim library."});

    m.def("ghdl_unisim_available", {},
          [](const kit::call& c) { return kit::boolean(ghdl_unisim_available(c.module())); },
          {.doc = "True when GHDL_UNISIM_WORKDIR or one of _ghdl_unisim_read_dirs() holds\n"
                  "unisim-obj08.cf."});

    m.def("ensure_nvc_unisim", {verbose_flag()},
          [](const kit::call& c) { return ensure_unisim(c.module(), simulator::nvc, c[0].truthy()); },
          {.doc = "Make unisim available to nvc: True on success, else False with the reason\n"
                  "printed on sys.stderr. VERBOSE shows each tier and the tools' output."});

    m.def("ensure_ghdl_unisim", {verbose_flag()},
          [](const kit::call& c) { return ensure_unisim(c.module(), simulator::ghdl, c[0].truthy()); },
          {.doc = "Make unisim available to GHDL: True on success, else False with the reason\n"
                  "printed on sys.stderr. VERBOSE shows each tier and the tools' output."});
}

}  // namespace

KIT_MODULE(vendor_libraries, "Xilinx vendor libraries (unisim) for the nvc and GHDL simulators.", body)
