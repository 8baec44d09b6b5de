// The native core of the nvc backend (see nvc_backend_core.hpp).
#include "nvc_backend_core.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nvc_backend {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// The simulator's process and its group

int set_parent_death_signal(pid_t launcher) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
    if (launcher != 0 && getppid() != launcher) kill(getpid(), SIGKILL);
    return 0;
}

namespace {

constexpr auto reap_grace = 1000ms;

// A zombie still belongs to its group (kill(-group, 0) succeeds on it), yet it needs no
// ending; only processes that can still run count. What cannot be looked at (no descriptor
// left, no memory) counts as alive: an ending that stops at SIGTERM for want of a descriptor
// would leave a member that ignores SIGTERM running.
bool group_has_live_member(pid_t group) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return killpg(group, 0) == 0;
    bool found = false;
    for (;;) {
        errno = 0;
        dirent* entry = readdir(proc);
        if (entry == nullptr) {
            found = found || errno != 0;  // a listing cut short hides whom it did not list
            break;
        }
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        std::FILE* file = std::fopen(path.c_str(), "re");
        if (file == nullptr) {
            // Gone meanwhile, or another user's process that is not ours to end anyway.
            if (errno == ENOENT || errno == ESRCH || errno == EACCES || errno == EPERM) continue;
            // Unreadable for want of descriptors or memory: a process we cannot see may still
            // be one of the group, so the group counts as alive and the ending goes on.
            found = true;
            break;
        }
        char buffer[512];
        const std::size_t size = std::fread(buffer, 1, sizeof buffer - 1, file);
        std::fclose(file);
        buffer[size] = '\0';
        // The command name may hold spaces and parentheses; the fields follow its last ')'.
        const std::string_view stat(buffer, size);
        const std::size_t name_end = stat.rfind(')');
        char state = 0;
        int parent = 0;
        int member_group = 0;
        if (name_end == std::string_view::npos ||
            std::sscanf(buffer + name_end + 1, " %c %d %d", &state, &parent, &member_group) != 3) {
            if (size == 0) continue;  // an empty read: the process went while it was read
            found = true;             // a process whose group cannot be told may be one of ours
            break;
        }
        if (member_group == group && state != 'Z' && state != 'X') {
            found = true;
            break;
        }
    }
    closedir(proc);
    return found;
}

bool wait_until_group_idle(pid_t group, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (group_has_live_member(group)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll_interval);
    }
    return true;
}

}  // namespace

void end_process_group(pid_t group) {
    // Group 0 means the caller's own group to killpg, and 1 is init's.
    if (group <= 1 || group == getpgrp()) return;
    // ESRCH: nothing is left of the group; EPERM: its members are not ours to end.
    if (killpg(group, SIGTERM) != 0) return;
    if (wait_until_group_idle(group, reap_grace)) return;
    if (killpg(group, SIGKILL) != 0) return;
    wait_until_group_idle(group, reap_grace);
}

namespace {
// The kernel's exit record of a process, kept with its pidfd after the process was collected
// (Linux 6.15 on; the system headers may predate it).
struct pidfd_info {
    std::uint64_t mask;
    std::uint64_t cgroupid;
    std::uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
    std::int32_t exit_code;
};
constexpr std::uint64_t pidfd_info_exit = 1U << 3U;
constexpr unsigned long pidfd_get_info = _IOWR(0xFF, 11, pidfd_info);
}  // namespace

// Opened at once: a pidfd refers to this process, never to a later one with its pid.
child_watch::child_watch(pid_t child) : child_(child), pidfd_(static_cast<int>(syscall(SYS_pidfd_open, child, 0))) {}

child_watch::~child_watch() {
    if (pidfd_ >= 0) close(pidfd_);
}

bool child_watch::exited() {
    if (exited_) return exited_;
    siginfo_t info{};
    int done = -1;
    if (pidfd_ >= 0) {
        done = waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (done != 0 && errno == EINVAL) {  // a kernel with pidfd_open but not P_PIDFD
            close(pidfd_);
            pidfd_ = -1;
        }
    }
    if (pidfd_ < 0) done = waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (done == 0) {
        if (info.si_pid == 0) return false;
        status_ = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
        exited_ = true;
    } else if (errno == ECHILD) {
        // Collected by another waiter: nothing is left to wait for.
        exited_ = true;
        pidfd_info record{};
        record.mask = pidfd_info_exit;
        if (pidfd_ >= 0 && ioctl(pidfd_, pidfd_get_info, &record) == 0 && (record.mask & pidfd_info_exit) != 0) {
            const int wait_status = record.exit_code;
            status_ = WIFSIGNALED(wait_status) ? -WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
        }
    }
    return exited_;
}

// ---------------------------------------------------------------------------------------------
// Paths and programs

namespace {
constexpr std::string_view blanks = " \t\n\r\f\v";
}  // namespace

std::string_view rstripped(std::string_view text) { return text.substr(0, text.find_last_not_of(blanks) + 1); }

std::string_view stripped(std::string_view text) {
    const std::size_t start = text.find_first_not_of(blanks);
    return start == std::string_view::npos ? std::string_view() : rstripped(text.substr(start));
}

std::string join(std::string_view directory, std::string_view name) {
    if (name.starts_with('/') || directory.empty()) return std::string(name);
    std::string path(directory);
    if (!path.ends_with('/')) path += '/';
    return path.append(name);
}

std::string absolute(std::string_view path, std::string_view cwd) {
    const std::string whole = join(cwd, path);  // CWD is absolute, and so is WHOLE
    // posixpath.normpath: POSIX keeps a leading "//" (and only two), drops "." and empty parts,
    // and takes ".." back where it can.
    const std::size_t slashes = whole.find_first_not_of('/');
    const std::size_t leading = slashes == 2 ? 2 : 1;
    std::vector<std::string_view> parts;
    const std::string_view rest(whole);
    for (std::size_t start = 0; start <= rest.size();) {
        std::size_t end = rest.find('/', start);
        if (end == std::string_view::npos) end = rest.size();
        const std::string_view part = rest.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();  // the path is absolute: ".." of the root is the root
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string normal(leading, '/');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) normal += '/';
        normal += parts[i];
    }
    return normal;
}

std::string current_directory() {
    // Linux names no directory longer than PATH_MAX (ENAMETOOLONG).
    std::array<char, PATH_MAX> buffer{};
    if (getcwd(buffer.data(), buffer.size()) == nullptr) throw std::system_error(errno, std::generic_category());
    return buffer.data();
}

std::string dirname(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    std::string_view head = path.substr(0, slash + 1);
    if (head.find_first_not_of('/') != std::string_view::npos) head = head.substr(0, head.find_last_not_of('/') + 1);
    return std::string(head);
}

bool is_file(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_program(const std::string& path) { return is_file(path) && access(path.c_str(), X_OK) == 0; }

std::optional<std::string> which(std::string_view name, const char* search) {
    const std::string_view directories = search != nullptr ? search : "/bin:/usr/bin";
    if (directories.empty()) return std::nullopt;
    for (std::size_t start = 0; start <= directories.size();) {
        std::size_t end = directories.find(':', start);
        if (end == std::string_view::npos) end = directories.size();
        const std::string candidate = join(directories.substr(start, end - start), name);
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::string script_interpreter(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) return {};
    char buffer[4096];
    const std::size_t size = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    const std::string_view head(buffer, size);
    if (!head.starts_with("#!")) return {};
    const std::size_t first_end = head.find('\n');
    if (first_end == std::string_view::npos) return {};
    auto trim = [](std::string_view text) {
        const std::size_t start = text.find_first_not_of(" \t\r");
        if (start == std::string_view::npos) return std::string_view();
        return text.substr(start, text.find_last_not_of(" \t\r") - start + 1);
    };
    const std::string_view command = trim(head.substr(2, first_end - 2));
    if (command == "/bin/sh") {
        constexpr std::string_view exec = "'''exec' ";
        const std::string_view second = head.substr(first_end + 1);
        if (!second.starts_with(exec) || second.size() <= exec.size()) return {};
        const char quote = second[exec.size()];
        if (quote != '"' && quote != '\'') return {};
        const std::size_t end = second.find(quote, exec.size() + 1);
        if (end == std::string_view::npos) return {};
        return std::string(second.substr(exec.size() + 1, end - exec.size() - 1));
    }
    const std::string_view program = command.substr(0, command.find_first_of(" \t"));
    const std::string_view name = program.substr(program.rfind('/') + 1);
    if (name == "env") {
        // `#!/usr/bin/env python3`: the name is looked up on PATH, as the kernel's exec would.
        const std::string_view rest = trim(command.substr(program.size()));
        const std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
        if (word.starts_with("python") || word.starts_with("pypy")) return std::string(word);
        return {};
    }
    if (name.starts_with("python") || name.starts_with("pypy")) return std::string(program);
    return {};
}

std::string loaded_libpython() {
    // A function of the interpreter, found by name in the process: the library dladdr names for
    // it holds the interpreter.
    void* symbol = dlsym(RTLD_DEFAULT, "Py_IsInitialized");
    Dl_info info{};
    if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return {};
    const std::string_view file(info.dli_fname);
    if (!file.substr(file.rfind('/') + 1).starts_with("libpython")) return {};
    return std::string(file);
}

file_identity identity_of(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category());
    return {static_cast<long long>(info.st_ino), static_cast<long long>(info.st_size),
            static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec};
}

// ---------------------------------------------------------------------------------------------
// The systemd probe

namespace {
// States in which the user manager accepts a transient scope.
constexpr std::string_view usable_manager_states[] = {"running", "degraded", "starting"};

}  // namespace

manager_probe::manager_probe(const std::string& systemctl) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    output_fd_ = ends[0];
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) == 0) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::array<std::string, 3> words = {systemctl, "--user", "is-system-running"};
        char* argv[] = {words[0].data(), words[1].data(), words[2].data(), nullptr};
        if (posix_spawn(&pid_, systemctl.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    close(ends[1]);
    if (pid_ == 0) done_ = true;
}

manager_probe::~manager_probe() {
    if (output_fd_ >= 0) close(output_fd_);
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool manager_probe::wait(std::chrono::milliseconds limit) {
    if (done_) return true;
    pollfd ready{.fd = output_fd_, .events = POLLIN, .revents = 0};
    const int polled = poll(&ready, 1, static_cast<int>(limit.count()));
    if (polled < 0 && errno != EINTR) {
        done_ = true;
        output_.clear();
    } else if (polled > 0) {
        char buffer[256];
        const ssize_t count = read(output_fd_, buffer, sizeof buffer);
        if (count == 0) {
            done_ = true;
        } else if (count > 0 && output_.size() < 4096) {
            output_.append(buffer, static_cast<std::size_t>(count));
        } else if (count < 0 && errno != EINTR && errno != EAGAIN) {
            done_ = true;
            output_.clear();
        }
    }
    return done_;
}

bool manager_probe::usable() const {
    const std::string_view state = stripped(output_);
    return done_ && std::find(std::begin(usable_manager_states), std::end(usable_manager_states), state) !=
                        std::end(usable_manager_states);
}

// ---------------------------------------------------------------------------------------------
// What a run needs from cocotb, and its environment

environment process_environment() {
    environment env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        env.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return env;
}

std::optional<std::string> lookup(const environment& env, std::string_view name) {
    const auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
}

std::string cocotb_toplevel(std::string_view toplevel) {
    if (toplevel.starts_with('\\')) return std::string(toplevel);
    return std::string(toplevel.substr(0, toplevel.find('-')));
}

environment run_environment(environment env, const environment& extra, const cocotb_setup& setup,
                            const test_bench& bench, const std::string& cwd) {
    // Both generations of cocotb's names: 1.x reads MODULE/TOPLEVEL, 2.x the COCOTB_ ones.
    const std::string root = cocotb_toplevel(bench.toplevel);
    env["MODULE"] = bench.test_module;
    env["COCOTB_TEST_MODULES"] = bench.test_module;
    env["TOPLEVEL"] = root;
    env["COCOTB_TOPLEVEL"] = root;
    env["TOPLEVEL_LANG"] = bench.language;
    // nvc runs in the build directory; the test module sits where the caller works.
    const std::optional<std::string> python_path = lookup(env, "PYTHONPATH");
    env["PYTHONPATH"] = python_path && !python_path->empty() ? cwd + ":" + *python_path : cwd;
    for (const auto& [name, value] : extra) env[name] = value;

    // cocotb's embedded interpreter loads libpython from this path and refuses to start
    // without it.
    if (setup.libpython) env.emplace("LIBPYTHON_LOC", *setup.libpython);
    // The interpreter cocotb is installed for, whose site-packages the embedded one must see.
    if (setup.python_bin) env.emplace("PYGPI_PYTHON_BIN", *setup.python_bin);
    if (!setup.version) return env;  // a config tool that named the library alone
    if (setup.version->starts_with("1.")) {
        // 1.x takes that interpreter's virtual environment from VIRTUAL_ENV alone, as an
        // activated one sets it.
        const std::string python_bin = setup.python_bin.value_or("");
        const std::string venv = dirname(dirname(python_bin));
        if (!env.contains("VIRTUAL_ENV") && is_file(join(venv, "pyvenv.cfg"))) env["VIRTUAL_ENV"] = venv;
        return env;
    }
    // 2.1 starts nothing without GPI users: libpython, then cocotb's Python entry point; 2.0
    // loads libpython from LIBPYTHON_LOC itself.
    if (setup.entry_point && !env.contains("GPI_USERS")) {
        const std::optional<std::string> loc = lookup(env, "LIBPYTHON_LOC");
        if (!loc) throw no_libpython();
        env["GPI_USERS"] = *loc + ";" + *setup.entry_point;
    }
    env.emplace("COCOTB_TRUST_INERTIAL_WRITES", "1");
    return env;
}

std::optional<bool> waves_value(std::string_view value) {
    std::string word;
    for (const char c : stripped(value)) word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string_view yes : {"1", "yes", "y", "on", "true", "enable"})
        if (word == yes) return true;
    for (const std::string_view no : {"0", "no", "n", "off", "false", "disable", ""})
        if (word == no) return false;
    return std::nullopt;
}

std::string results_file(const environment& env, const std::string& build) {
    const std::optional<std::string> name = lookup(env, "COCOTB_RESULTS_FILE");
    return join(build, name && !name->empty() ? *name : "results.xml");
}

// ---------------------------------------------------------------------------------------------
// The nvc command

std::vector<std::string> nvc_command(const nvc_run& run) {
    std::vector<std::string> argv = {
        "nvc",       "--work=" + run.work_library + ":" + join(run.build, run.work_library),
        "-L",        run.build,
        "-e",        run.toplevel,
        "--no-save", "--jit"};
    argv.insert(argv.end(), run.elab_args.begin(), run.elab_args.end());
    argv.insert(argv.end(), run.generics.begin(), run.generics.end());
    argv.emplace_back("-r");
    argv.push_back("--load=" + run.vhpi_library);
    if (run.wave_file) argv.push_back("--wave=" + *run.wave_file);
    argv.insert(argv.end(), run.sim_args.begin(), run.sim_args.end());
    return argv;
}

// ---------------------------------------------------------------------------------------------
// The summary line

void summary_scanner::step(char c) {
    if (c == '\n') {
        end_line();
        return;
    }
    if (dead_) return;
    const kind what = c == ' ' ? kind::blanks : c >= '0' && c <= '9' ? kind::digits : kind::other;
    auto add_digit = [](token& run, char digit_char) {
        const int digit = digit_char - '0';
        if (run.value > (std::numeric_limits<long long>::max() - digit) / 10) run.overflow = true;
        if (!run.overflow) run.value = run.value * 10 + digit;
    };
    if (what != kind::other && count_ > 0 && tokens_[count_ - 1].what == what) {
        token& run = tokens_[count_ - 1];
        if (run.length < std::numeric_limits<std::size_t>::max()) ++run.length;
        if (what == kind::digits) add_digit(run, c);
        return;
    }
    if (count_ == max_tokens) {
        dead_ = true;
        return;
    }
    token& next = tokens_[count_++];
    next = token{what, c, 1, 0, false};
    if (what == kind::digits) add_digit(next, c);
}

void summary_scanner::end_line() {
    if (!dead_) {
        if (std::optional<cocotb_summary> found = match()) last_ = found;
    }
    count_ = 0;
    dead_ = false;
}

namespace {
// Matching one line's tokens, left to right.
class cursor {
public:
    using token = summary_scanner::token;
    using kind = summary_scanner::kind;
    cursor(const token* tokens, std::size_t count) : tokens_(tokens), count_(count) {}

    bool at_end() const { return index_ == count_; }
    const token* peek(std::size_t ahead = 0) const {
        return index_ + ahead < count_ ? &tokens_[index_ + ahead] : nullptr;
    }
    // WORD's bytes, a run of blanks in it standing for a run of exactly that many; nothing
    // is taken when it does not match.
    bool text(std::string_view word) {
        const std::size_t start = index_;
        for (std::size_t i = 0; i < word.size();) {
            std::size_t run = 0;
            while (i + run < word.size() && word[i + run] == ' ') ++run;
            if (run > 0 ? !blanks(run, run) : !byte(word[i])) {
                index_ = start;
                return false;
            }
            i += run > 0 ? run : 1;
        }
        return true;
    }
    bool byte(char c) {
        const token* t = peek();
        if (t == nullptr || t->what != kind::other || t->byte != c) return false;
        ++index_;
        return true;
    }
    bool blanks(std::size_t least, std::size_t most) {
        const token* t = peek();
        if (t == nullptr || t->what != kind::blanks || t->length < least || t->length > most) return false;
        ++index_;
        return true;
    }
    std::optional<long long> count() {
        const token* t = peek();
        if (t == nullptr || t->what != kind::digits || t->overflow) return std::nullopt;
        ++index_;
        return t->value;
    }
    // A float as "{:.2f}" prints it.
    bool decimal() {
        byte('-');
        if (text("inf") || text("nan")) return true;
        const token* whole = peek();
        const token* point = peek(1);
        const token* fraction = peek(2);
        if (whole == nullptr || whole->what != kind::digits || point == nullptr || point->what != kind::other ||
            point->byte != '.' || fraction == nullptr || fraction->what != kind::digits || fraction->length != 2)
            return false;
        index_ += 3;
        return true;
    }

private:
    const token* tokens_;
    std::size_t count_;
    std::size_t index_ = 0;
};
}  // namespace

std::optional<cocotb_summary> summary_scanner::match() const {
    constexpr std::size_t any = std::numeric_limits<std::size_t>::max();
    cursor at(tokens_.data(), count_);
    at.blanks(1, any);  // the log's indent of a message's later lines
    cocotb_summary found{};
    long long* const fields[] = {&found.tests, &found.passed, &found.failed, &found.skipped};
    constexpr std::string_view words[] = {"** TESTS=", " PASS=", " FAIL=", " SKIP="};
    for (std::size_t i = 0; i < std::size(words); ++i) {
        if (!at.text(words[i])) return std::nullopt;
        const std::optional<long long> value = at.count();
        if (!value) return std::nullopt;
        *fields[i] = *value;
    }
    // cocotb 2.x with its XFAIL preview counts expected failures too.
    if (const token* x = at.peek(1); x != nullptr && x->what == kind::other && x->byte == 'X') {
        if (!at.text(" XFAIL=") || !at.count()) return std::nullopt;
    }
    if (!at.blanks(10, any) || !at.decimal() || !at.blanks(3, any) || !at.decimal() || !at.blanks(3, any) ||
        !at.decimal() || !at.text("  **"))
        return std::nullopt;
    at.byte('\r');
    if (!at.at_end()) return std::nullopt;
    return found;
}

// ---------------------------------------------------------------------------------------------
// UTF-8

namespace {
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at the start of BYTES; 0 for a malformed start,
// whose maximal invalid part (the bytes that could begin a sequence) is then MALFORMED long;
// -1 when BYTES ends inside a sequence that may still be completed.
int sequence_length(std::string_view bytes, std::size_t& malformed) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = at(0);
    malformed = 1;
    if (lead < 0x80) return 1;
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (int i = 1; i < length; ++i) {
        if (static_cast<std::size_t>(i) >= bytes.size()) return -1;
        const unsigned char next = at(static_cast<std::size_t>(i));
        const bool fits = i == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
        if (!fits) {
            malformed = static_cast<std::size_t>(i);
            return 0;
        }
    }
    return length;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// cocotb's results file

namespace {
// A code point that an XML document may hold.
bool xml_character(unsigned long c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// An XML reader for the one question asked of the file: its elements, their nesting, and whether
// it is well formed as the XML parser under ElementTree (expat) takes it. What cocotb never
// writes is not read: a document type declaration, a namespace (a prefix, xmlns); such a file
// counts as unreadable, and the summary of the text decides.
class xml_reader {
public:
    explicit xml_reader(std::string_view text) : text_(text) {}

    std::optional<cocotb_summary> count() {
        if (!characters_allowed()) return std::nullopt;
        if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;  // a byte order mark
        if (at("<?xml") && at_ + 5 < text_.size() && blank_byte(text_[at_ + 5])) {
            at_ += 5;
            if (!attributes(true) || !consume("?>")) return std::nullopt;
        }
        cocotb_summary counts{};
        std::vector<std::string_view> open;  // the names of the elements around the position
        // Each open testcase: its depth, and whether a failure or error, a skipped child was met.
        struct testcase {
            std::size_t depth;
            bool failed, skipped;
        };
        std::vector<testcase> cases;
        bool root_done = false;
        for (;;) {
            const std::size_t next = text_.find('<', at_);
            const std::string_view between = text_.substr(at_, next == std::string_view::npos ? next : next - at_);
            // Text outside the root element is blanks only.
            if (open.empty() ? !blank(between) : !character_data(between)) return std::nullopt;
            if (next == std::string_view::npos) break;
            at_ = next;
            if (consume("<!--")) {
                const std::size_t end = text_.find("--", at_);
                if (end == std::string_view::npos || !text_.substr(end).starts_with("-->")) return std::nullopt;
                at_ = end + 3;
            } else if (consume("<![CDATA[")) {
                if (open.empty() || !skip_past("]]>")) return std::nullopt;
            } else if (consume("<?")) {
                std::string target;
                for (const char c : read_name())
                    target += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (target.empty() || target == "xml" || (!consume("?>") && !(blank_at() && skip_past("?>"))))
                    return std::nullopt;
            } else if (consume("</")) {
                const std::string_view name = read_name();
                skip_blanks();
                if (name.empty() || !consume(">") || open.empty() || open.back() != name) return std::nullopt;
                open.pop_back();
                if (!cases.empty() && cases.back().depth == open.size()) {
                    ++counts.tests;
                    if (cases.back().failed) {
                        ++counts.failed;
                    } else if (cases.back().skipped) {
                        ++counts.skipped;
                    }
                    cases.pop_back();
                }
                root_done = root_done || open.empty();
            } else if (consume("<")) {
                if (root_done && open.empty()) return std::nullopt;  // a second root, or a declaration
                const std::string_view name = read_name();
                if (name.empty() || !attributes(false)) return std::nullopt;
                const bool empty = consume("/>");
                if (!empty && !consume(">")) return std::nullopt;
                // A direct child of the innermost open testcase.
                if (!cases.empty() && cases.back().depth + 1 == open.size()) {
                    cases.back().failed = cases.back().failed || name == "failure" || name == "error";
                    cases.back().skipped = cases.back().skipped || name == "skipped";
                }
                if (name == "testcase" && empty) ++counts.tests;
                if (name == "testcase" && !empty) cases.push_back({open.size(), false, false});
                if (empty) {
                    root_done = root_done || open.empty();
                } else {
                    open.push_back(name);
                }
            }
        }
        if (!open.empty() || !root_done || counts.tests == 0) return std::nullopt;
        counts.passed = counts.tests - counts.failed - counts.skipped;
        return counts;
    }

private:
    static constexpr std::string_view blanks = " \t\r\n";
    static bool blank_byte(char c) { return blanks.find(c) != std::string_view::npos; }
    static bool blank(std::string_view text) { return text.find_first_not_of(blanks) == std::string_view::npos; }

    // Well-formed UTF-8 of characters XML allows, throughout.
    bool characters_allowed() const {
        for (std::size_t i = 0; i < text_.size();) {
            std::size_t malformed = 0;
            const int length = sequence_length(text_.substr(i), malformed);
            if (length <= 0) return false;
            unsigned long c = static_cast<unsigned char>(text_[i]);
            if (length > 1) c &= 0x3FU >> static_cast<unsigned>(length - 1);
            for (int k = 1; k < length; ++k) c = (c << 6U) | (static_cast<unsigned char>(text_[i + k]) & 0x3FU);
            if (!xml_character(c)) return false;
            i += static_cast<std::size_t>(length);
        }
        return true;
    }

    // Text between tags: no "]]>", and each & the start of a reference XML knows.
    static bool character_data(std::string_view text) {
        return text.find("]]>") == std::string_view::npos && references_known(text);
    }
    static bool references_known(std::string_view text) {
        for (std::size_t amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', amp + 1)) {
            const std::size_t end = text.find(';', amp);
            if (end == std::string_view::npos) return false;
            const std::string_view name = text.substr(amp + 1, end - amp - 1);
            if (name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot") continue;
            const bool hex = name.starts_with("#x");
            const std::string_view digits = name.substr(hex ? 2 : 1);
            if (!name.starts_with('#') || digits.empty()) return false;
            const std::string_view allowed = std::string_view("0123456789abcdef").substr(0, hex ? 16 : 10);
            unsigned long value = 0;
            for (const char d : digits) {
                const std::size_t digit = allowed.find(static_cast<char>(std::tolower(static_cast<unsigned char>(d))));
                if (digit == std::string_view::npos) return false;
                value = std::min(value * allowed.size() + digit, 0x110000UL);
            }
            if (!xml_character(value)) return false;
        }
        return true;
    }

    bool at(std::string_view word) const { return text_.substr(at_).starts_with(word); }
    bool blank_at() const { return at_ < text_.size() && blank_byte(text_[at_]); }
    bool consume(std::string_view word) {
        if (!at(word)) return false;
        at_ += word.size();
        return true;
    }
    bool skip_past(std::string_view end) {
        const std::size_t found = text_.find(end, at_);
        if (found == std::string_view::npos) return false;
        at_ = found + end.size();
        return true;
    }
    void skip_blanks() {
        while (blank_at()) ++at_;
    }
    static bool name_byte(char c, bool first) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
        return !first && ((c >= '0' && c <= '9') || c == '-' || c == '.');
    }
    std::string_view read_name() {
        const std::size_t start = at_;
        while (at_ < text_.size() && name_byte(text_[at_], at_ == start)) ++at_;
        return text_.substr(start, at_ - start);
    }
    // ` name="value"` or `name='value'` pairs up to the end of the tag, each name once; in the
    // XML declaration (DECLARATION) the first is the version.
    bool attributes(bool declaration) {
        std::vector<std::string_view> names;
        for (;;) {
            const std::size_t before = at_;
            skip_blanks();
            if (at_ >= text_.size()) return false;
            if (text_[at_] == '>' || text_[at_] == '/' || text_[at_] == '?')
                return !declaration || (!names.empty() && names.front() == "version");
            if (at_ == before) return false;  // an attribute must follow a blank
            const std::string_view name = read_name();
            if (name.empty() || name.starts_with("xmlns") || std::find(names.begin(), names.end(), name) != names.end())
                return false;
            names.push_back(name);
            skip_blanks();
            if (!consume("=")) return false;
            skip_blanks();
            if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) return false;
            const char quote = text_[at_++];
            const std::size_t end = text_.find(quote, at_);
            if (end == std::string_view::npos) return false;
            const std::string_view value = text_.substr(at_, end - at_);
            if (value.find('<') != std::string_view::npos || !references_known(value)) return false;
            at_ = end + 1;
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};
}  // namespace

std::optional<cocotb_summary> count_results(std::string_view xml) { return xml_reader(xml).count(); }

std::optional<cocotb_summary> read_results(const std::string& path) {
    // Without blocking, a regular file only: a FIFO or a device there would hold the run.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::string text;
    bool whole = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    for (std::array<char, 65536> buffer{}; whole;) {
        const ssize_t count = read(fd, buffer.data(), buffer.size());
        if (count <= 0) {
            whole = count == 0;
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
    close(fd);
    if (!whole) return std::nullopt;
    return count_results(text);
}

// ---------------------------------------------------------------------------------------------
// The output as text

std::string output_decoder::decode(std::string_view bytes, bool final) {
    std::string input = std::exchange(pending_, std::string());
    input.append(bytes);
    std::string text;
    text.reserve(input.size() + 1);
    if (carriage_return_) {
        text += '\n';
        carriage_return_ = false;
        if (input.starts_with('\n')) input.erase(0, 1);
    }
    const std::string_view all(input);
    for (std::size_t i = 0; i < all.size();) {
        // A run of ASCII but \r goes as it is, in one piece: most of any output.
        std::size_t run = i;
        while (run < all.size() && static_cast<unsigned char>(all[run]) < 0x80 && all[run] != '\r') ++run;
        text.append(all.substr(i, run - i));
        i = run;
        if (i == all.size()) break;
        if (all[i] == '\r') {
            if (i + 1 == all.size() && !final) {
                carriage_return_ = true;  // a \n may follow in the next piece
                break;
            }
            text += '\n';
            i += all.substr(i).starts_with("\r\n") ? 2 : 1;
            continue;
        }
        std::size_t malformed = 1;
        const int length = sequence_length(all.substr(i), malformed);
        if (length < 0 && !final) {
            pending_ = std::string(all.substr(i));
            break;
        }
        if (length > 0) {
            text.append(all.substr(i, static_cast<std::size_t>(length)));
            i += static_cast<std::size_t>(length);
        } else {
            text += replacement;  // a malformed sequence, or one that the end cut short
            i = length < 0 ? all.size() : i + malformed;
        }
    }
    return text;
}

}  // namespace nvc_backend
