// The native core of vintal_core.sim.vendor_libraries: the unisim cascade on paths as the
// system calls take them (bytes in a std::string) and typed values. It knows nothing of
// Python; what it needs of its caller (the tools' runs, the replaceable hooks, the streams,
// waiting with the interpreter let go) it asks through `host`. vendor_libraries.cpp is the
// binding that offers it to Python.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace unisim {

enum class simulator { nvc, ghdl };

// A system call that failed on `path` (empty: on none): what the caller says, or raises, as the
// interpreter's OSError. Thrown by the core's file operations.
class os_failure : public std::exception {
public:
    os_failure(int errnum, std::string path) : errnum_(errnum), path_(std::move(path)) {}
    int errnum() const noexcept { return errnum_; }
    const std::string& path() const noexcept { return path_; }
    const char* what() const noexcept override { return "system call failed"; }

private:
    int errnum_;
    std::string path_;
};

// The release an nvc names on the first line of its --version, "nvc MAJOR.MINOR...".
struct release {
    long long major = 0;
    long long minor = 0;
};
std::optional<release> release_in(std::string_view version_text);

// An executable found on PATH: as found, resolved, and its modification time, which name
// it among installations.
struct program {
    std::string path;
    std::string resolved;
    long long mtime_ns = 0;
};

// One tool run as the caller's runner reports it.
struct tool_run {
    std::optional<long long> status;  // none: the tool could not be started
    std::string out;
    std::string err;
    std::string refusal;  // why it could not be started
};

// What the core asks of its caller.
class host {
public:
    host() = default;
    host(const host&) = delete;
    host& operator=(const host&) = delete;
    virtual ~host() = default;

    // The process environment's NAME as the caller sees it (os.environ), none when unset.
    virtual std::optional<std::string> environ(const char* name) = 0;
    // Runs `argv` (never through a shell) in `cwd`, stdin empty, output captured.
    virtual tool_run run(const std::vector<std::string>& argv, const std::string& cwd) = 0;
    // The release `nvc` names (none when it names none or cannot be asked), asked once per
    // executable.
    virtual std::optional<release> nvc_release(const program& nvc) = 0;
    // The SHA-1 of `data` in hex digits. The interpreter's hashlib uses the processor's SHA
    // instructions, some ten times faster here than plain C++ on a full unisim tree.
    virtual std::string sha1(std::string_view data) = 0;
    virtual void write_out(std::string_view text) = 0;
    virtual void write_err(std::string_view text) = 0;
    // What the interpreter says for the OSError of `failure`.
    virtual std::string describe(const os_failure& failure) = 0;
    // Runs `wait`, which touches nothing of the caller's, with the interpreter let go; then
    // the interpreter's pending signal handlers run (Ctrl-C ends the wait by raising).
    virtual void wait(const std::function<void()>& wait) = 0;
    // The replaceable steps of the cascade.
    virtual std::optional<std::string> vivado_source_dir() = 0;
    virtual bool ensure_sources(bool verbose) = 0;
    virtual std::string unisim_sources() = 0;
};

// Paths

// A path as pathlib spells it: no empty or "." parts, no trailing slash ("." when nothing is
// left; two leading slashes kept, as POSIX allows them a meaning).
std::string normal(std::string_view path);
std::string join(std::string_view path, std::string_view name);
// A path or a text with paths in it, as messages show it: bytes that are no UTF-8 as the
// escapes Python shows for them (\udcNN).
std::string shown(std::string_view text);
// os.path.realpath: made absolute, every symbolic link resolved, the parts that do not exist
// kept as written, and a loop of links left unresolved from where it begins.
std::string real_path(const std::string& path);
// The command as a shell would take it back (shlex.join), as messages show it.
std::string command_text(const std::vector<std::string>& argv);

// A place of the user's: its path, or (`path` empty) the part below the home directory where
// that directory is Path.home()'s to find (HOME unset, or one beginning with '~').
struct user_place {
    std::string path;
    std::string below_home;
};
// RELATIVE below the home directory, $HOME read as os.path.expanduser reads it.
user_place in_home(std::string_view relative, host& h);
// RELATIVE in this toolkit's cache: $XDG_CACHE_HOME/vintal when that is absolute, else
// ~/.cache/vintal.
user_place in_cache(std::string_view relative, host& h);

// The default hooks

// $XILINX_VIVADO/data/vhdl/src when that is a directory.
std::optional<std::string> vivado_source_dir(host& h);
// $QX_UNISIM_SRC, or none for the mirror in the cache.
std::optional<std::string> named_unisim_sources(host& h);
// GHDL's vendor-script library beside the ghdl on PATH, when there is one.
std::vector<std::string> ghdl_vendor_library_dirs(host& h);
// Whether `sources` holds the package sources; says where they belong when not.
bool sources_in_place(const std::string& sources, bool verbose, host& h);

// Availability and the cascade

constexpr const char* nvc_library_marker = "_NVC_LIB";
constexpr const char* ghdl_library_file = "unisim-obj08.cf";

// Whether `dir` holds the library file `marker`; false when the place cannot be read.
bool holds_library(const std::string& dir, const char* marker);
// Makes unisim available to `tool` at `target` (the library's place), which holds none yet.
bool ensure(simulator tool, const std::string& target, bool verbose, host& h);

}  // namespace unisim
