// vintal_core.sim.backends.nvc_backend: runs a cocotb test bench on the nvc simulator.
//
// The backend starts nvc once per run and echoes its output as it arrives, in bounded chunks.
// An attached run (the default) ties the simulator to the caller: nvc gets a parent-death
// signal, so it dies with the caller, and leads a process group of its own, which is ended as
// soon as nvc has exited and again when the run ends on an error. The helpers nvc started in
// its group are thereby ended with the run; they do not die with the caller, since the death
// signal is nvc's alone and a caller that dies mid-run ends nothing itself. A descendant that
// left the group (a new session, another group) is never ended: the run stops reading once nvc
// has exited and the pipe is empty, so such a process cannot hold the run, but it keeps running
// and whatever it writes afterwards meets a closed pipe. QX_SIM_DETACH=1 in the run's
// environment asks for the opposite: the simulator is not tied to the caller at all, inside a
// transient scope of the user's systemd when there is one.
// Both cocotb lines (1.9 and 2.x) are served, each with what its own makefiles hand the
// simulator.
#include "kit.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kit::literals;
using namespace std::chrono_literals;

namespace {

// The C++ below that runs between PyEval_SaveThread and PyEval_RestoreThread touches no
// Python object.
class gil_released {
public:
    gil_released() : state_(PyEval_SaveThread()) {}
    ~gil_released() { PyEval_RestoreThread(state_); }
    gil_released(const gil_released&) = delete;
    gil_released& operator=(const gil_released&) = delete;

private:
    PyThreadState* state_;
};

// ---------------------------------------------------------------------------------------------
// _set_pdeathsig

// SIGKILL rather than SIGTERM: once the caller is gone nobody reads the run's output, and a
// simulator that ignores or delays SIGTERM would go on holding CPU and licences.
constexpr int parent_death_signal = SIGKILL;

// The pid of the process that is about to fork the simulator, recorded by the launch just
// before it calls Popen and cleared right after; 0 outside a launch. Shared by the closures
// of `_set_pdeathsig` and `NVCBackend._run_cocotb`, so it lives with the module, not in
// static storage.
using launcher_pid = std::atomic<pid_t>;

class launcher_record {
public:
    explicit launcher_record(launcher_pid& slot) : slot_(slot) { slot_.store(getpid()); }
    ~launcher_record() { slot_.store(0); }
    launcher_record(const launcher_record&) = delete;
    launcher_record& operator=(const launcher_record&) = delete;

private:
    launcher_pid& slot_;
};

// Runs in the child between fork and exec. The kernel only sends the death signal for a
// parent that dies after prctl; if the parent died between fork and prctl the child has
// already been re-parented, which getppid() shows.
kit::object set_pdeathsig(const launcher_pid& launcher) {
    if (prctl(PR_SET_PDEATHSIG, parent_death_signal) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw kit::error();
    }
    const pid_t expected_parent = launcher.load();
    if (expected_parent != 0 && getppid() != expected_parent) kill(getpid(), parent_death_signal);
    return kit::none();
}

// ---------------------------------------------------------------------------------------------
// _reap_process_group

constexpr auto reap_grace = 1000ms;
constexpr auto poll_interval = 20ms;

// A zombie still belongs to its group (kill(-group, 0) succeeds on it), yet it needs no
// ending; only processes that can still run count.
bool group_has_live_member(pid_t group) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return killpg(group, 0) == 0;
    bool found = false;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        std::FILE* file = std::fopen(path.c_str(), "r");
        if (file == nullptr) continue;  // the process has gone meanwhile
        char buffer[512];
        const std::size_t size = std::fread(buffer, 1, sizeof buffer - 1, file);
        std::fclose(file);
        buffer[size] = '\0';
        // The command name may hold spaces and parentheses; the fields follow its last ')'.
        const std::string_view stat(buffer, size);
        const std::size_t name_end = stat.rfind(')');
        if (name_end == std::string_view::npos) continue;
        char state = 0;
        int parent = 0;
        int member_group = 0;
        if (std::sscanf(buffer + name_end + 1, " %c %d %d", &state, &parent, &member_group) != 3) continue;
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

// SIGTERM first so that well-behaved members can tidy up, SIGKILL for the rest. Pure C++:
// called without the GIL, also by the reader of a run's output.
void end_process_group(pid_t group) {
    // Group 0 means the caller's own group to killpg, and 1 is init's.
    if (group <= 1 || group == getpgrp()) return;
    // ESRCH: nothing is left of the group; EPERM: its members are not ours to end.
    if (killpg(group, SIGTERM) != 0) return;
    if (wait_until_group_idle(group, reap_grace)) return;
    if (killpg(group, SIGKILL) != 0) return;
    wait_until_group_idle(group, reap_grace);
}

kit::object reap_process_group(const kit::object& proc) {
    const long long pid = kit::to_integer(proc.attr("pid"));
    if (pid > 1 && pid == static_cast<pid_t>(pid)) {
        gil_released unlocked;
        end_process_group(static_cast<pid_t>(pid));
    }
    return kit::none();
}

// True when E comes from a Python signal handler. The interpreter runs a handler between any
// two bytecodes and when a system call is interrupted, so one may run, and raise, inside a
// stream's write or a probe's wait: what it raises is the caller's (an interrupt), not the
// stream's or the probe's. Such an exception's traceback passes through the code of a
// handler installed now.
bool raised_by_signal_handler(const kit::error& e) {
    const kit::object signal = kit::import("signal");
    kit::object handlers = kit::list();
    for (const kit::object& number : kit::iterate(signal.attr("valid_signals")())) {
        kit::object handler = signal.attr("getsignal")(number);
        if (handler.has_attr("__func__")) handler = handler.attr("__func__");
        if (handler.has_attr("__code__")) kit::append(handlers, handler.attr("__code__"));
    }
    if (kit::length(handlers) == 0) return false;
    for (kit::object tb = kit::object::borrow(e.value()).attr("__traceback__"); !tb.is_none();
         tb = tb.attr("tb_next")) {
        if (kit::contains(handlers, tb.attr("tb_frame").attr("f_code"))) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// _systemd_run_user_available

// States in which the user manager accepts a transient scope.
constexpr std::string_view usable_manager_states[] = {"running", "degraded", "starting"};

kit::object systemd_run_user_available(const kit::object& module) {
    kit::object which = kit::import("shutil").attr("which");
    if (which("systemd-run").is_none() || which("systemctl").is_none()) return kit::boolean(false);
    kit::object subprocess = module.attr("subprocess");
    kit::object state;
    try {
        kit::object probe = subprocess.attr("run")(
            kit::list({kit::str("systemctl"), kit::str("--user"), kit::str("is-system-running")}),
            "stdin"_a = subprocess.attr("DEVNULL"), "capture_output"_a = true, "text"_a = true,
            "timeout"_a = module.attr("_SYSTEMD_PROBE_LIMIT"));
        state = probe.attr("stdout").attr("strip")();
    } catch (const kit::error& e) {
        // No user bus, no manager, a hanging probe: all mean "no scope here".
        if (e.matches(PyExc_Exception) && !raised_by_signal_handler(e)) return kit::boolean(false);
        throw;
    }
    for (std::string_view usable : usable_manager_states)
        if (state == usable) return kit::boolean(true);
    return kit::boolean(false);
}

// ---------------------------------------------------------------------------------------------
// NVCBackend

// The cocotb a run uses is the calling interpreter's own, as `pip install cocotb` put it
// beside that interpreter, also when its environment is not activated; only an interpreter
// without cocotb leaves the choice to PATH.
kit::object cocotb_config_tool() {
    kit::object executable = kit::import("sys").attr("executable");
    if (!executable.is_none() && executable.truthy()) {
        kit::object os = kit::import("os");
        kit::object beside =
            os.attr("path").attr("join")(os.attr("path").attr("dirname")(executable), kit::str("cocotb-config"));
        if (os.attr("path").attr("isfile")(beside).truthy() && os.attr("access")(beside, os.attr("X_OK")).truthy())
            return kit::list({beside});
        kit::object find_spec = kit::import("importlib.util").attr("find_spec");
        // 2.x moved the tool from cocotb.config to cocotb_tools.config.
        for (const char* package : {"cocotb_tools", "cocotb"}) {
            if (!find_spec(package).is_none())
                return kit::list({executable, kit::str("-m"), kit::str(std::string(package) + ".config")});
        }
    }
    return kit::list({kit::str("cocotb-config")});
}

// One answer of cocotb's config tool, without its line feed.
kit::object ask_cocotb(const kit::object& subprocess, const kit::object& tool,
                       std::initializer_list<std::string_view> question) {
    kit::object argv = kit::list();
    for (const kit::object& word : kit::iterate(tool)) kit::append(argv, word);
    for (std::string_view word : question) kit::append(argv, kit::str(word));
    return subprocess.attr("check_output")(argv, "text"_a = true).attr("strip")();
}

void set_default(const kit::object& env, std::string_view name, const std::function<kit::object()>& value) {
    if (!kit::contains(env, kit::str(name))) kit::set_item(env, name, value());
}

// What cocotb's own makefiles and runner (share/makefiles, cocotb_tools/makefiles,
// runner.py) hand the simulator, for the cocotb line the tool belongs to. The caller's
// settings (the process environment, then EXTRA_ENV) win over every value derived here.
kit::object run_environment(const kit::object& subprocess, const kit::object& tool, const kit::object& toplevel,
                            const kit::object& test_module, const kit::object& language, const kit::object& extra_env) {
    kit::object os = kit::import("os");
    kit::object env = os.attr("environ").attr("copy")();
    // Both generations of cocotb's names: 1.x reads MODULE/TOPLEVEL, 2.x the COCOTB_ ones.
    kit::set_item(env, "MODULE", test_module);
    kit::set_item(env, "COCOTB_TEST_MODULES", test_module);
    kit::set_item(env, "TOPLEVEL", toplevel);
    kit::set_item(env, "COCOTB_TOPLEVEL", toplevel);
    kit::set_item(env, "TOPLEVEL_LANG", language);
    // nvc runs in the build directory; the test module sits where the caller works.
    kit::object cwd = os.attr("getcwd")();
    kit::object python_path = env.attr("get")("PYTHONPATH");
    kit::set_item(env, "PYTHONPATH",
                  python_path.is_none() || !python_path.truthy()
                      ? cwd
                      : os.attr("pathsep").attr("join")(kit::list({cwd, python_path})));
    if (!extra_env.is_none()) env.attr("update")(extra_env);

    const bool cocotb_1x = ask_cocotb(subprocess, tool, {"--version"}).attr("startswith")("1.").truthy();
    // cocotb's embedded interpreter loads libpython from this path and refuses to start
    // without it.
    set_default(env, "LIBPYTHON_LOC", [&] { return ask_cocotb(subprocess, tool, {"--libpython"}); });
    // The interpreter cocotb is installed for, whose site-packages the embedded one must see.
    set_default(env, "PYGPI_PYTHON_BIN", [&] { return ask_cocotb(subprocess, tool, {"--python-bin"}); });
    if (cocotb_1x) {
        // 1.x takes that interpreter's virtual environment from VIRTUAL_ENV alone, as an
        // activated one sets it.
        kit::object path = os.attr("path");
        kit::object venv = path.attr("dirname")(path.attr("dirname")(env["PYGPI_PYTHON_BIN"]));
        if (!kit::contains(env, kit::str("VIRTUAL_ENV")) &&
            path.attr("isfile")(path.attr("join")(venv, kit::str("pyvenv.cfg"))).truthy())
            kit::set_item(env, "VIRTUAL_ENV", venv);
    } else {
        // 2.x starts nothing without GPI users: libpython, then cocotb's Python entry point.
        set_default(env, "GPI_USERS", [&] {
            return kit::str(";").attr("join")(
                kit::list({env["LIBPYTHON_LOC"], ask_cocotb(subprocess, tool, {"--pygpi-entry-point"})}));
        });
        set_default(env, "COCOTB_TRUST_INERTIAL_WRITES", [] { return kit::str("1"); });
    }
    return env;
}

// nvc [GLOBAL OPTIONS] COMMAND [OPTIONS] ...: the work library and the search path are
// global options and must precede the commands.
kit::object nvc_command(const kit::object& build, const kit::object& work_library, const kit::object& toplevel,
                        const kit::object& vhpi_library, const kit::object& sim_args) {
    kit::object join = kit::import("os").attr("path").attr("join");
    // Built as Python text, so that a build directory whose name is not UTF-8 (held by Python
    // as lone surrogates) reaches nvc byte for byte.
    auto concat = [](const kit::object& text, const kit::object& more) {
        return kit::check(PyUnicode_Concat(text.ptr(), more.ptr()));
    };
    kit::object work_option =
        concat(concat(concat(kit::str("--work="), kit::check(PyObject_Str(work_library.ptr()))), kit::str(":")),
               kit::check(PyObject_Str(join(build, work_library).ptr())));
    kit::object argv =
        kit::list({kit::str("nvc"), work_option, kit::str("-L"), build, kit::str("-e"), toplevel, kit::str("-r"),
                   concat(kit::str("--load="), kit::check(PyObject_Str(vhpi_library.ptr())))});
    if (!sim_args.is_none())
        for (const kit::object& arg : kit::iterate(sim_args)) kit::append(argv, arg);
    return argv;
}

struct cocotb_summary {
    long long tests, passed, failed, skipped;
};

// Finds cocotb's summary, TESTS=<n> PASS=<n> FAIL=<n> SKIP=<n> with blanks between the fields,
// anywhere in a line of the output, and keeps the last one seen. It is fed the bytes as they
// arrive, in one pass: constant work per byte, no recursion and no memory beyond its counters,
// so neither a huge line nor a summary cut across two reads costs more than the bytes themselves.
class summary_scanner {
public:
    void feed(std::string_view bytes) {
        for (const char c : bytes) step(c);
    }

    std::optional<cocotb_summary> finish() {
        if (phase_ == phase::digits && field_ == 3 && digits_ > 0) complete();
        return last_;
    }

private:
    enum class phase { search, keyword, digits, blanks };

    static constexpr std::string_view keywords[4] = {"TESTS=", "PASS=", "FAIL=", "SKIP="};
    // The five bytes before the '=' of the first field, as `recent_` holds them.
    static constexpr std::uint64_t tests_word = 0x5445535453;  // "TESTS"
    static constexpr std::uint64_t five_bytes = 0xFFFFFFFFFF;

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    // What std::isspace takes for blanks in the C locale, less the line feed: a summary lies in
    // one line.
    static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

    void start_digits() {
        phase_ = phase::digits;
        digits_ = 0;
        overflow_ = false;
        value_ = 0;
    }

    void complete() {
        counts_[field_] = value_;
        if (!overflow_) last_ = cocotb_summary{counts_[0], counts_[1], counts_[2], counts_[3]};
    }

    void step(char c) {
        // A byte that ends a field is looked at once more by the next phase, and one that ends a
        // partial match once more as a possible start; the search phase always takes it, so
        // this loop turns at most three times.
        for (;;) {
            switch (phase_) {
                case phase::search:
                    if (c == '=' && recent_ == tests_word) {
                        field_ = 0;
                        start_digits();
                    }
                    break;
                case phase::keyword:
                    if (c != keywords[field_][matched_]) {
                        phase_ = phase::search;
                        continue;
                    }
                    if (++matched_ == keywords[field_].size()) start_digits();
                    break;
                case phase::digits:
                    if (is_digit(c)) {
                        const int digit = c - '0';
                        if (value_ > (std::numeric_limits<long long>::max() - digit) / 10) overflow_ = true;
                        if (!overflow_) value_ = value_ * 10 + digit;
                        ++digits_;
                        break;
                    }
                    if (digits_ > 0 && field_ == 3) complete();
                    if (digits_ == 0 || field_ == 3 || !is_blank(c) || overflow_) {
                        phase_ = phase::search;
                        continue;
                    }
                    counts_[field_] = value_;
                    phase_ = phase::blanks;
                    break;
                case phase::blanks:
                    if (is_blank(c)) break;
                    ++field_;
                    matched_ = 0;
                    phase_ = phase::keyword;
                    continue;
            }
            break;
        }
        recent_ = ((recent_ << 8U) | static_cast<unsigned char>(c)) & five_bytes;
    }

    phase phase_ = phase::search;
    std::uint64_t recent_ = 0;
    std::size_t field_ = 0;
    std::size_t matched_ = 0;
    std::size_t digits_ = 0;
    bool overflow_ = false;
    long long value_ = 0;
    long long counts_[4] = {};
    std::optional<cocotb_summary> last_;
};

// Echoes TEXT on sys.stdout as it is at this moment. An echo never ends a run: a stream that
// cannot encode a character gets its own stand-in for it, and text that the stream refuses
// otherwise (closed, broken, None) is left out. Only interpreter-level exceptions
// (KeyboardInterrupt, SystemExit) and what a signal handler raised meanwhile pass.
void echo(const kit::object& text) {
    PyObject* stdout_stream = PySys_GetObject("stdout");  // borrowed; None without a console
    if (stdout_stream == nullptr || stdout_stream == Py_None) return;
    kit::object stream = kit::object::borrow(stdout_stream);
    try {
        try {
            stream.attr("write")(text);
        } catch (const kit::error& e) {
            if (!e.matches(PyExc_UnicodeEncodeError)) throw;
            kit::object encoding = stream.attr("encoding");
            stream.attr("write")(text.attr("encode")(encoding, "replace").attr("decode")(encoding));
        }
        stream.attr("flush")();
    } catch (const kit::error& e) {
        if (!e.matches(PyExc_Exception) || raised_by_signal_handler(e)) throw;
    }
}

// How much of the output is read, decoded and echoed at once: memory stays flat whether the
// simulator prints lines or one endless line without a newline.
constexpr std::size_t echo_chunk = std::size_t{64} * 1024;
// How long the reader waits for output before it looks at the child and at signals again.
constexpr int read_poll_ms = 100;
// Once the child has exited (and an attached run's group is ended), whatever is left in the pipe
// is read at once; only a descendant that left the group can go on writing, for at most this.
constexpr auto drain_limit = 500ms;

// True once CHILD has exited; the exit is not collected, so a zombie keeps the pid (and so the
// group id) reserved for `end_process_group`. ECHILD counts as exited: a caller that ignores
// SIGCHLD has the kernel collect the child at once, and then nothing is left to wait for.
bool child_has_exited(pid_t child) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == child;
    return errno == ECHILD;
}

// Echoes what arrives on the pipe FD until the child has exited and the pipe is empty: nvc and
// its group write nothing more then, and only an escaped descendant could still hold the pipe
// open. An attached run's group is ended as soon as the child has exited. Python signal
// handlers (Ctrl-C) run meanwhile; what they raise ends the read.
std::optional<cocotb_summary> read_pipe(int fd, pid_t child, bool end_group, const kit::object& decoder) {
    summary_scanner scanner;
    std::vector<char> buffer(echo_chunk);
    auto child_done = [&] {
        if (!child_has_exited(child)) return false;
        if (end_group) end_process_group(child);
        return true;
    };
    bool exited = false;
    bool at_end = false;
    std::chrono::steady_clock::time_point drain_end;
    while (!at_end) {
        ssize_t count = 0;
        int error = 0;
        bool ready = false;
        {
            gil_released unlocked;
            if (!exited && child_done()) {
                exited = true;
                drain_end = std::chrono::steady_clock::now() + drain_limit;
            }
            pollfd pipe{.fd = fd, .events = POLLIN, .revents = 0};
            const int polled = poll(&pipe, 1, exited ? 0 : read_poll_ms);
            if (polled > 0) {
                ready = true;
                count = read(fd, buffer.data(), buffer.size());
            }
            error = polled < 0 || count < 0 ? errno : 0;
        }
        if (ready && count > 0) {
            const std::string_view bytes(buffer.data(), static_cast<std::size_t>(count));
            scanner.feed(bytes);
            echo(decoder.attr("decode")(kit::check(PyBytes_FromStringAndSize(bytes.data(), count))));
        } else if (ready && count == 0) {
            at_end = true;
        } else if (error != 0 && error != EINTR && error != EAGAIN) {
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
            throw kit::error();
        } else if (exited && !ready && error == 0) {
            break;  // the pipe is empty and nobody of the run is left to fill it
        }
        if (exited && std::chrono::steady_clock::now() >= drain_end) break;
        if (PyErr_CheckSignals() != 0) throw kit::error();
    }
    // The child may close its output and still run for a while.
    for (auto pause = 1ms; !exited; pause = std::min(pause * 2, poll_interval)) {
        {
            gil_released unlocked;
            exited = child_done();
            if (!exited) std::this_thread::sleep_for(pause);
        }
        if (PyErr_CheckSignals() != 0) throw kit::error();
    }
    echo(decoder.attr("decode")(kit::check(PyBytes_FromStringAndSize(nullptr, 0)), "final"_a = true));
    return scanner.finish();
}

// Echoes the child's output as it arrives and returns the last cocotb summary in it. A real pipe
// is read in bounded chunks, decoded as the process object's own text stream would decode it;
// a stand-in process whose `stdout` is only iterable (a list of lines) is iterated.
std::optional<cocotb_summary> stream_output(const kit::object& proc, bool end_group) {
    kit::object output = proc.attr("stdout");
    if (output.has_attr("fileno")) {
        const int fd = static_cast<int>(kit::to_integer(output.attr("fileno")()));
        kit::object codecs = kit::import("codecs");
        kit::object decoder = codecs.attr("getincrementaldecoder")(output.attr("encoding"))(output.attr("errors"));
        // Line ends as the text stream has them: \r\n and \r become \n.
        kit::object lines = kit::import("io").attr("IncrementalNewlineDecoder")(decoder, true);
        return read_pipe(fd, static_cast<pid_t>(kit::to_integer(proc.attr("pid"))), end_group, lines);
    }
    summary_scanner scanner;
    for (const kit::object& line : kit::iterate(output)) {
        echo(line);
        kit::object bytes =
            kit::check(PyUnicode_AsEncodedString(kit::check(PyObject_Str(line.ptr())).ptr(), "utf-8", "surrogatepass"));
        char* data = nullptr;
        Py_ssize_t size = 0;
        kit::check_status(PyBytes_AsStringAndSize(bytes.ptr(), &data, &size));
        scanner.feed(std::string_view(data, static_cast<std::size_t>(size)));
    }
    return scanner.finish();
}

void close_output(const kit::object& proc) {
    kit::object output = proc.attr("stdout");
    if (output.has_attr("close")) output.attr("close")();
}

kit::object run_result(const kit::object& returncode, const std::optional<cocotb_summary>& summary) {
    kit::object result = kit::dict();
    kit::set_item(result, "returncode", returncode);
    auto count = [&](long long cocotb_summary::*field) {
        return summary ? kit::integer((*summary).*field) : kit::none();
    };
    kit::set_item(result, "tests", count(&cocotb_summary::tests));
    kit::set_item(result, "passed", count(&cocotb_summary::passed));
    kit::set_item(result, "failed", count(&cocotb_summary::failed));
    kit::set_item(result, "skipped", count(&cocotb_summary::skipped));
    return result;
}

constexpr const char* no_test_message =
    "cocotb ran no test: nvc exited 0 without a cocotb summary (TESTS=... PASS=...); returncode 1\n";

constexpr const char* detach_unavailable_warning = "QX_SIM_DETACH requested but `systemd-run --user` is unavailable\n";

kit::object run_cocotb(const kit::call& c, launcher_pid& launcher) {
    const kit::object module = c.module();
    const kit::object toplevel = c[1], test_module = c[2], build_dir = c[3], work_library = c[4], sim_args = c[5],
                      language = c[6], extra_env = c[7];
    kit::object subprocess = module.attr("subprocess");
    // Absolute, because nvc runs inside it and the work library path must still point there.
    kit::object build = kit::import("os").attr("path").attr("abspath")(kit::import("os").attr("fspath")(build_dir));

    kit::object tool = cocotb_config_tool();
    kit::object vhpi_library = ask_cocotb(subprocess, tool, {"--lib-name-path", "vhpi", "nvc"});
    kit::object env = run_environment(subprocess, tool, toplevel, test_module, language, extra_env);
    kit::object argv = nvc_command(build, work_library, toplevel, vhpi_library, sim_args);

    // The run's own environment decides, so a caller can detach one run without touching
    // the process environment.
    const bool detached = env.attr("get")("QX_SIM_DETACH") == std::string_view("1");
    kit::object preexec_fn = kit::none();
    if (detached) {
        if (module.attr("_systemd_run_user_available")().truthy()) {
            kit::object scoped =
                kit::list({kit::str("systemd-run"), kit::str("--user"), kit::str("--scope"), kit::str("--quiet")});
            for (const kit::object& arg : kit::iterate(argv)) kit::append(scoped, arg);
            argv = scoped;
        } else {
            echo(kit::str(detach_unavailable_warning));
        }
    } else {
        preexec_fn = module.attr("_set_pdeathsig");
    }

    kit::object proc;
    {
        launcher_record record(launcher);
        // A new session in every mode: the terminal's Ctrl-C and hangup reach the caller,
        // which ends an attached run itself, and never reach a detached one.
        proc =
            subprocess.attr("Popen")(argv, "stdout"_a = subprocess.attr("PIPE"), "stderr"_a = subprocess.attr("STDOUT"),
                                     "text"_a = true, "errors"_a = "replace", "env"_a = env, "cwd"_a = build,
                                     "start_new_session"_a = true, "preexec_fn"_a = preexec_fn);
    }

    std::optional<cocotb_summary> summary;
    try {
        summary = stream_output(proc, !detached);
    } catch (...) {
        // The first error is the run's; a failing step of the clean-up does not replace it. A
        // detached simulator goes on running and is not waited for.
        auto quietly = [](auto&& step) {
            try {
                step();
            } catch (const kit::error&) {
            }
        };
        if (!detached) quietly([&] { module.attr("_reap_process_group")(proc); });
        quietly([&] { close_output(proc); });
        if (!detached) quietly([&] { proc.attr("wait")(); });
        throw;
    }
    if (!detached) module.attr("_reap_process_group")(proc);
    close_output(proc);
    kit::object returncode = proc.attr("wait")();
    // nvc exits 0 also when cocotb never started (no libpython, no GPI users, a test module
    // that does not import) or ran no test; that must not read as success.
    if (!summary && returncode == kit::integer(0)) {
        echo(kit::str(no_test_message));
        returncode = kit::integer(1);
    }
    return run_result(returncode, summary);
}

void body(const kit::module& m) {
    auto launcher = std::make_shared<launcher_pid>(0);

    m.set("subprocess", kit::import("subprocess"));
    // Seconds the systemd probe may take; tests of a hanging manager set less.
    m.set("_SYSTEMD_PROBE_LIMIT", kit::integer(5));

    m.def("_set_pdeathsig", {}, [launcher](const kit::call&) { return set_pdeathsig(*launcher); },
          {.doc = "Pre-exec hook of an attached run: the child dies with the process that started it."});

    m.def("_reap_process_group", {kit::param("proc")}, [](const kit::call& c) { return reap_process_group(c[0]); },
          {.doc = "End every process left in the group that PROC leads: SIGTERM, a short grace\n"
                  "period, then SIGKILL. A group that is already gone is fine; the caller's own\n"
                  "group is never signalled."});

    m.def("_systemd_run_user_available", {}, [](const kit::call& c) { return systemd_run_user_available(c.module()); },
          {.doc = "True when systemd-run is on PATH and the user's systemd manager can host a\n"
                  "transient scope. Bounded in time; never raises."});

    kit::object backend = kit::make_class(
        m, "NVCBackend",
        {{"_run_cocotb",
          kit::function(m, "_run_cocotb",
                        {kit::param("self"), kit::param("toplevel"), kit::param("test_module"), kit::param("build_dir"),
                         kit::param("work_library"), kit::param("sim_args").defaults_to(kit::none()),
                         kit::param("language").defaults_to(kit::str("vhdl")),
                         kit::param("extra_env").defaults_to(kit::none())},
                        [launcher](const kit::call& c) { return run_cocotb(c, *launcher); },
                        {.qualname = "NVCBackend._run_cocotb",
                         .doc = "Elaborate TOPLEVEL from WORK_LIBRARY (at BUILD_DIR/WORK_LIBRARY) and run it\n"
                                "under cocotb with TEST_MODULE; SIM_ARGS (None or a list) are extra run\n"
                                "options and EXTRA_ENV (None or a dict) is laid over the run's environment.\n"
                                "BUILD_DIR is a str or path object, relative to the current directory or\n"
                                "absolute; nvc runs in it, and TEST_MODULE is found from the current\n"
                                "directory or PYTHONPATH.\n\n"
                                "cocotb 1.9 or 2.x, the calling interpreter's own (cocotb-config beside\n"
                                "sys.executable, or its cocotb_tools.config / cocotb.config module), else\n"
                                "cocotb-config from PATH. The variables that line needs (LIBPYTHON_LOC,\n"
                                "PYGPI_PYTHON_BIN, VIRTUAL_ENV for 1.9, GPI_USERS and\n"
                                "COCOTB_TRUST_INERTIAL_WRITES for 2.x) are set where the caller has not.\n\n"
                                "The simulator's output is echoed to sys.stdout as it arrives, in bounded\n"
                                "chunks; an echo that sys.stdout refuses is left out. Returns a\n"
                                "dict: \"returncode\" (nvc's exit status) and \"tests\", \"passed\",\n"
                                "\"failed\", \"skipped\" from cocotb's last TESTS=... summary line, each\n"
                                "None when no summary was printed. A run that prints no summary although\n"
                                "nvc exits 0 (cocotb did not start, or ran no test) says so on sys.stdout\n"
                                "and reports returncode 1, so it never reads as success."})}});
    backend.set_attr("__doc__", kit::str("Runs cocotb test benches on nvc."));
    m.set("NVCBackend", backend);
}

}  // namespace

KIT_MODULE(nvc_backend, "The nvc simulator backend of the simulation layer.", body)
