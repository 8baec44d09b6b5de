// The native core of the nvc backend: plain C++ on byte-string paths and typed values, no
// Python object. The binding (nvc_backend.cpp) converts at its edge and hands these over.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace nvc_backend {

// ---------------------------------------------------------------------------------------------
// The simulator's process and its group

// SIGKILL rather than SIGTERM: once the caller is gone nobody reads the run's output, and a
// simulator that ignores or delays SIGTERM would go on holding CPU and licences.
// Runs in the child between fork and exec: 0, or the errno of a failing prctl. The kernel only
// sends the death signal for a parent that dies after prctl; if the parent (LAUNCHER, 0 outside
// a launch) died between fork and prctl, the child has already been re-parented and ends itself.
int set_parent_death_signal(pid_t launcher);

// Ends every process of GROUP: SIGTERM first so that well-behaved members can tidy up, a second
// of grace, then SIGKILL for the rest. The caller's own group and init's are never signalled.
void end_process_group(pid_t group);
constexpr auto poll_interval = std::chrono::milliseconds(20);

// Watches the child for its exit and keeps its exit status, the way Popen reports it (negative:
// the signal that ended it). Python's Popen.wait takes an exit that another waiter collected
// (a caller's SIGCHLD handler calling waitpid(-1), or SIGCHLD ignored, where the kernel collects
// at once) for status 0. So the status is read here, without collecting the exit, every time the
// child is looked at, before any Python code can run; and where the exit was collected first,
// from the record the kernel keeps with the child's pidfd. Only where neither exists is the
// status lost, and that is said, not taken for 0.
class child_watch {
public:
    explicit child_watch(pid_t child);
    ~child_watch();
    child_watch(const child_watch&) = delete;
    child_watch& operator=(const child_watch&) = delete;

    // True once the child has exited. The exit is not collected, so a zombie keeps the pid (and
    // so the group id) reserved for `end_process_group`.
    bool exited();
    // The exit status, once known.
    std::optional<int> status() const { return status_; }
    // True when the child has exited and its status is known to nobody.
    bool status_lost() const { return exited_ && !status_; }

private:
    pid_t child_;
    int pidfd_ = -1;
    bool exited_ = false;
    std::optional<int> status_;
};

// ---------------------------------------------------------------------------------------------
// Paths and programs (bytes, as the system calls take them)

// TEXT without the blanks and line ends at its start and end (str.strip); at its end only.
std::string_view stripped(std::string_view text);
std::string_view rstripped(std::string_view text);

// os.path.join(DIRECTORY, NAME): NAME alone when it is absolute.
std::string join(std::string_view directory, std::string_view name);
// os.path.abspath(PATH), PATH relative to CWD.
std::string absolute(std::string_view path, std::string_view cwd);
// The current directory; std::system_error when it has none.
std::string current_directory();
// os.path.dirname(PATH).
std::string dirname(std::string_view path);
// A regular file (through symbolic links), as os.path.isfile; and one this process may run.
bool is_file(const std::string& path);
bool is_program(const std::string& path);
// shutil.which(NAME) for a bare NAME on the search path SEARCH (PATH's value; nullptr: the
// system's default): the first DIRECTORY/NAME that is no directory and may be executed.
std::optional<std::string> which(std::string_view name, const char* search);
// The interpreter named by a cocotb-config script as pip and uv write one: a `#!` line naming
// a Python (directly or through env), or `#!/bin/sh` and an `'''exec' "PYTHON"` line for a
// path that a `#!` line cannot hold. Empty for anything else (a wrapper, a binary, no file).
std::string script_interpreter(const std::string& path);
// The file that holds the running interpreter's shared library, when it is a libpython; empty
// for an interpreter linked statically.
std::string loaded_libpython();
// The identity of a file for a cache key: inode, size, modification time in ns; errno as a
// std::system_error when it cannot be looked at.
struct file_identity {
    long long inode, size, mtime_ns;
};
file_identity identity_of(const std::string& path);

// ---------------------------------------------------------------------------------------------
// The systemd probe

// `systemctl --user is-system-running` (SYSTEMCTL, in this process's environment): what it
// prints tells whether the user manager is in a state that accepts a transient scope.
// A probe that cannot start answers at once, no. Ended and collected when it goes.
class manager_probe {
public:
    explicit manager_probe(const std::string& systemctl);
    ~manager_probe();
    manager_probe(const manager_probe&) = delete;
    manager_probe& operator=(const manager_probe&) = delete;

    // Waits at most LIMIT for the probe to finish its answer: true once it has.
    bool wait(std::chrono::milliseconds limit);
    // The answer: true for a manager that is running, degraded or starting.
    bool usable() const;

private:
    pid_t pid_ = 0;
    int output_fd_ = -1;
    bool done_ = false;
    std::string output_;
};

// ---------------------------------------------------------------------------------------------
// What a run needs from cocotb, and its environment

// An environment: variable to value, as bytes.
using environment = std::map<std::string, std::string, std::less<>>;
std::optional<std::string> lookup(const environment& env, std::string_view name);
// This process's environment.
environment process_environment();

// What the installed cocotb reported (see the query in the binding); each part absent where it
// gave none. A config tool that answers the library's path alone gives `vhpi` and nothing more.
struct cocotb_setup {
    std::optional<std::string> version, python_bin, vhpi, entry_point, libpython;
};

// What the run hands cocotb about the test bench.
struct test_bench {
    std::string toplevel;  // as given: entity or entity-architecture
    std::string test_module;
    std::string language;
};

// cocotb's name of TOPLEVEL: nvc elaborates `entity-architecture`, cocotb's root handle is the
// entity. An extended identifier (\...\) is taken whole.
std::string cocotb_toplevel(std::string_view toplevel);

// cocotb's 2.1 needs libpython for GPI_USERS and there is none: the binding says so.
struct no_libpython {};

// What cocotb's own makefiles and runner (share/makefiles, cocotb_tools/makefiles, runner.py)
// hand the simulator, for the cocotb line of SETUP: ENV (the process environment) with cocotb's
// names for BENCH, CWD in front of PYTHONPATH, then EXTRA (the caller's) laid over it; the
// values derived from SETUP are added where neither sets them. Throws no_libpython.
environment run_environment(environment env, const environment& extra, const cocotb_setup& setup,
                            const test_bench& bench, const std::string& cwd);

// WAVES as cocotb 2.x reads it: 1, yes, y, on, true, enable (any case) record; 0, no, n, off,
// false, disable or empty do not; none for any other value.
std::optional<bool> waves_value(std::string_view value);

// cocotb's results file of a run: COCOTB_RESULTS_FILE as ENV names it (relative to nvc's working
// directory, BUILD), else results.xml there.
std::string results_file(const environment& env, const std::string& build);

// ---------------------------------------------------------------------------------------------
// The nvc command

struct nvc_run {
    std::string build;  // absolute
    std::string work_library;
    std::string toplevel;
    std::string vhpi_library;
    std::vector<std::string> elab_args, generics, sim_args;
    std::optional<std::string> wave_file;
};

// nvc [GLOBAL OPTIONS] COMMAND [OPTIONS] ...: the work library and the search path are
// global options and must precede the commands. Elaboration is the one of cocotb's runner
// (in memory, the code compiled as it runs), with the caller's options and generics after it.
std::vector<std::string> nvc_command(const nvc_run& run);

// The words that put a detached run in a transient scope of the user's systemd.
constexpr std::array<std::string_view, 4> systemd_scope = {"systemd-run", "--user", "--scope", "--quiet"};

// ---------------------------------------------------------------------------------------------
// What a run reports

struct cocotb_summary {
    long long tests, passed, failed, skipped;
};

// Finds the line that cocotb's regression manager (1.9 and 2.x alike) writes as the total of its
// summary table, and keeps the last one seen:
//
//     <the log's indent>** TESTS=4 PASS=2 FAIL=1 SKIP=1[ XFAIL=0]<blanks>3.00   0.03   116.16  **
//
// the totals left-aligned in the table's first column (at least ten blanks to the simulated
// time), then the simulated time, the real time and their ratio, each a number with two
// decimals (or inf, nan) right-aligned after at least three blanks, then two blanks and "**" at
// the end of the line. Text that merely holds the words (a design's report, "SUBTESTS=5 ...")
// is no summary. The scanner is fed the bytes as they arrive, in one pass: a line becomes a
// short list of tokens (a run of blanks, a run of digits, any other byte), each of fixed size,
// so neither a huge line nor a summary cut across two reads costs more than the bytes.
class summary_scanner {
public:
    void feed(std::string_view bytes) {
        for (const char c : bytes) step(c);
    }
    std::optional<cocotb_summary> finish() {
        end_line();
        return last_;
    }

    enum class kind : std::uint8_t { blanks, digits, other };
    struct token {
        kind what;
        char byte;           // for `other`
        std::size_t length;  // bytes in a run of blanks or digits (saturating)
        long long value;     // of a run of digits
        bool overflow;       // the digits exceed a long long
    };

private:
    // A summary line has about sixty tokens; a line with more is none.
    static constexpr std::size_t max_tokens = 72;

    void step(char c);
    void end_line();
    std::optional<cocotb_summary> match() const;

    std::array<token, max_tokens> tokens_{};
    std::size_t count_ = 0;
    bool dead_ = false;  // the line has too many tokens to be a summary
    std::optional<cocotb_summary> last_;
};

// The counts of the results file cocotb wrote (JUnit XML: a testcase per test, with a failure or
// error element when it failed, a skipped element when it was skipped) at PATH; none when there
// is no readable, well-formed file or it holds no test.
std::optional<cocotb_summary> read_results(const std::string& path);
std::optional<cocotb_summary> count_results(std::string_view xml);

// Text as the pipe's text stream gives it: UTF-8 with each malformed sequence replaced by
// U+FFFD, \r\n and \r as \n, fed in pieces that may cut a character or a \r\n in two.
class output_decoder {
public:
    // The text of BYTES, less what waits for the next piece; FINAL: nothing more comes.
    std::string decode(std::string_view bytes, bool final = false);

private:
    std::string pending_;           // an incomplete character at the end of the last piece
    bool carriage_return_ = false;  // the last piece ended in \r
};

}  // namespace nvc_backend
