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
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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

// Python runs signal handlers in the main thread only, between any two bytecodes and when a
// system call is interrupted. Work that runs Python code there (a stream's write, a probe that
// waits for a child) could meet an exception a handler raised inside it (the caller's Ctrl-C,
// its SIGALRM timeout) and take it for its own failure. So such work runs in a thread of its
// own, where no handler can run, while the calling thread waits and runs the handlers: what a
// handler raises is thrown at once, by construction a handler's; what the work raises is handed
// back as its own failure. The work owns what it uses (it may outlive a call that a handler ended).
struct apart_work {
    std::function<kit::object()> work;
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    kit::object result;
    std::optional<kit::error> failure;
};

struct apart_outcome {
    kit::object result;                 // when the work returned
    std::optional<kit::error> failure;  // what the work raised
};

// How long the waiting thread sleeps before it runs pending signal handlers again.
constexpr auto handler_latency = 10ms;

void run_work(const std::shared_ptr<apart_work>& shared) {
    std::optional<kit::object> result;
    std::optional<kit::error> failure;
    try {
        result = shared->work();
    } catch (kit::error& e) {
        failure.emplace(std::move(e));
    }
    std::scoped_lock hold(shared->lock);
    if (result) shared->result = std::move(*result);
    if (failure) shared->failure.emplace(std::move(*failure));
    shared->done = true;
    shared->finished.notify_one();
}

apart_outcome call_apart(std::function<kit::object()> work) {
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
        // A sub-interpreter runs no signal handler at all (and a new thread could only join the
        // main one): whatever the work raises here is its own.
        std::optional<kit::error> failure;
        try {
            return {work(), std::nullopt};
        } catch (kit::error& e) {
            failure.emplace(std::move(e));
        }
        return {kit::object(), std::move(failure)};
    }
    if (PyErr_CheckSignals() != 0) throw kit::error();
    auto shared = std::make_shared<apart_work>();
    shared->work = std::move(work);
    try {
        std::thread([shared]() mutable {
            const PyGILState_STATE state = PyGILState_Ensure();
            run_work(shared);
            shared.reset();  // what the work holds goes while this thread holds the GIL
            PyGILState_Release(state);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the work runs here, and whatever it raises passes, so that an
        // interrupt is never lost.
        return {shared->work(), std::nullopt};
    }
    for (;;) {
        {
            gil_released unlocked;
            std::unique_lock hold(shared->lock);
            if (shared->finished.wait_for(hold, handler_latency, [&] { return shared->done; })) break;
        }
        if (PyErr_CheckSignals() != 0) throw kit::error();
    }
    if (PyErr_CheckSignals() != 0) throw kit::error();
    std::scoped_lock hold(shared->lock);
    return {std::move(shared->result), std::move(shared->failure)};
}

// ---------------------------------------------------------------------------------------------
// _systemd_run_user_available

// States in which the user manager accepts a transient scope.
constexpr std::string_view usable_manager_states[] = {"running", "degraded", "starting"};

kit::object systemd_run_user_available(const kit::object& module) {
    kit::object which = kit::import("shutil").attr("which");
    if (which("systemd-run").is_none() || which("systemctl").is_none()) return kit::boolean(false);
    kit::object subprocess = module.attr("subprocess");
    apart_outcome probe = call_apart([subprocess] {
        return subprocess
            .attr("run")(kit::list({kit::str("systemctl"), kit::str("--user"), kit::str("is-system-running")}),
                         "stdin"_a = subprocess.attr("DEVNULL"), "capture_output"_a = true, "text"_a = true,
                         "timeout"_a = 5)
            .attr("stdout")
            .attr("strip")();
    });
    if (probe.failure) {
        // No user bus, no manager, a hanging probe: all mean "no scope here".
        if (probe.failure->matches(PyExc_Exception)) return kit::boolean(false);
        probe.failure->restore();
        throw kit::error();
    }
    const kit::object state = probe.result;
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

private:
    enum class kind : std::uint8_t { blanks, digits, other };
    struct token {
        kind what;
        char byte;           // for `other`
        std::size_t length;  // bytes in a run of blanks or digits (saturating)
        long long value;     // of a run of digits
        bool overflow;       // the digits exceed a long long
    };
    // A summary line has about sixty tokens; a line with more is none.
    static constexpr std::size_t max_tokens = 72;

    void step(char c) {
        if (c == '\n') {
            end_line();
            return;
        }
        if (dead_) return;
        const kind what = c == ' ' ? kind::blanks : c >= '0' && c <= '9' ? kind::digits : kind::other;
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

    static void add_digit(token& run, char c) {
        const int digit = c - '0';
        if (run.value > (std::numeric_limits<long long>::max() - digit) / 10) run.overflow = true;
        if (!run.overflow) run.value = run.value * 10 + digit;
    }

    void end_line() {
        if (!dead_) {
            if (std::optional<cocotb_summary> found = match()) last_ = found;
        }
        count_ = 0;
        dead_ = false;
    }

    // Matching one line's tokens, left to right.
    class cursor {
    public:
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

    std::optional<cocotb_summary> match() const {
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

    std::array<token, max_tokens> tokens_{};
    std::size_t count_ = 0;
    bool dead_ = false;  // the line has too many tokens to be a summary
    std::optional<cocotb_summary> last_;
};

// Echoes TEXT on sys.stdout as it is at this moment. An echo never ends a run: a stream that
// cannot encode a character gets its own stand-in for it, and text that the stream refuses
// otherwise (closed, broken, None) is left out. Only interpreter-level exceptions
// (KeyboardInterrupt, SystemExit) that the stream raises pass, and what a signal handler raises
// meanwhile (the stream is written apart from the handlers, so the two are never confused).
void echo(const kit::object& text) {
    PyObject* stdout_stream = PySys_GetObject("stdout");  // borrowed; None without a console
    if (stdout_stream == nullptr || stdout_stream == Py_None) return;
    apart_outcome written = call_apart([stream = kit::object::borrow(stdout_stream), text] {
        try {
            stream.attr("write")(text);
        } catch (const kit::error& e) {
            if (!e.matches(PyExc_UnicodeEncodeError)) throw;
            kit::object encoding = stream.attr("encoding");
            stream.attr("write")(text.attr("encode")(encoding, "replace").attr("decode")(encoding));
        }
        stream.attr("flush")();
        return kit::none();
    });
    if (written.failure && !written.failure->matches(PyExc_Exception)) {
        written.failure->restore();
        throw kit::error();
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

// Watches the child for its exit and keeps its exit status, the way Popen reports it (negative:
// the signal that ended it). Python's Popen.wait takes an exit that another waiter collected
// (a caller's SIGCHLD handler calling waitpid(-1), or SIGCHLD ignored, where the kernel collects
// at once) for status 0. So the status is read here, without collecting the exit, every time the
// child is looked at, before any Python code can run; and where the exit was collected first,
// from the record the kernel keeps with the child's pidfd. Only where neither exists is the
// status lost, and that is said, not taken for 0.
class child_watch {
public:
    explicit child_watch(pid_t child) : child_(child) {
        // Opened at once: a pidfd refers to this process, never to a later one with its pid.
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    }
    ~child_watch() {
        if (pidfd_ >= 0) close(pidfd_);
    }
    child_watch(const child_watch&) = delete;
    child_watch& operator=(const child_watch&) = delete;

    // True once the child has exited. The exit is not collected, so a zombie keeps the pid (and
    // so the group id) reserved for `end_process_group`. Pure C++, called without the GIL.
    bool exited() {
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

// Echoes what arrives on the pipe FD until the child has exited and the pipe is empty: nvc and
// its group write nothing more then, and only an escaped descendant could still hold the pipe
// open. An attached run's group is ended as soon as the child has exited. Python signal
// handlers (Ctrl-C) run meanwhile; what they raise ends the read.
std::optional<cocotb_summary> read_pipe(int fd, pid_t child, child_watch& watch, bool end_group,
                                        const kit::object& decoder) {
    summary_scanner scanner;
    std::vector<char> buffer(echo_chunk);
    auto child_done = [&] {
        if (!watch.exited()) return false;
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
            watch.exited();  // a Python SIGCHLD handler may run in the echo and collect the exit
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
        watch.exited();
        if (PyErr_CheckSignals() != 0) throw kit::error();
    }
    // The child may close its output and still run for a while.
    for (auto pause = 1ms; !exited; pause = std::min(pause * 2, poll_interval)) {
        {
            gil_released unlocked;
            exited = child_done();
            if (!exited) std::this_thread::sleep_for(pause);
            watch.exited();
        }
        if (PyErr_CheckSignals() != 0) throw kit::error();
    }
    echo(decoder.attr("decode")(kit::check(PyBytes_FromStringAndSize(nullptr, 0)), "final"_a = true));
    return scanner.finish();
}

// Echoes the child's output as it arrives and returns the last cocotb summary in it. A real pipe
// is read in bounded chunks, decoded as the process object's own text stream would decode it;
// a stand-in process whose `stdout` is only iterable (a list of lines) is iterated.
// WATCH is made for the real child, before any Python code runs after its start.
std::optional<cocotb_summary> stream_output(const kit::object& proc, bool end_group,
                                            std::optional<child_watch>& watch) {
    kit::object output = proc.attr("stdout");
    if (output.has_attr("fileno")) {
        const long long pid = kit::to_integer(proc.attr("pid"));
        if (pid <= 0 || pid != static_cast<pid_t>(pid)) kit::raise(PyExc_ValueError, "the process has no valid pid");
        watch.emplace(static_cast<pid_t>(pid));
        const int fd = static_cast<int>(kit::to_integer(output.attr("fileno")()));
        kit::object codecs = kit::import("codecs");
        kit::object decoder = codecs.attr("getincrementaldecoder")(output.attr("encoding"))(output.attr("errors"));
        // Line ends as the text stream has them: \r\n and \r become \n.
        kit::object lines = kit::import("io").attr("IncrementalNewlineDecoder")(decoder, true);
        return read_pipe(fd, static_cast<pid_t>(pid), *watch, end_group, lines);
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

// cocotb's results file of a run: COCOTB_RESULTS_FILE as the run's environment names it
// (relative to nvc's working directory, the build directory), else results.xml there.
kit::object results_file(const kit::object& env, const kit::object& build) {
    kit::object name = env.attr("get")("COCOTB_RESULTS_FILE");
    if (name.is_none() || !name.truthy()) name = kit::str("results.xml");
    return kit::import("os").attr("path").attr("join")(build, name);
}

// Removes the results an earlier run left at PATH, as cocotb's makefiles do before they start
// the simulator. False when a file stays there, which then cannot tell this run's results.
bool clear_results(const kit::object& path) {
    try {
        kit::import("os").attr("remove")(path);
    } catch (const kit::error& e) {
        if (e.matches(PyExc_FileNotFoundError)) return true;
        if (e.matches(PyExc_OSError)) return false;
        throw;
    }
    return true;
}

// The counts of the results file cocotb wrote at PATH (JUnit XML: a testcase per test, with a
// failure or error element when it failed, a skipped element when it was skipped); none when
// there is no readable file or it holds no test.
std::optional<cocotb_summary> read_results(const kit::object& path) {
    apart_outcome read = call_apart([path] {
        kit::object root = kit::import("xml.etree.ElementTree").attr("parse")(path).attr("getroot")();
        long long tests = 0;
        long long failed = 0;
        long long skipped = 0;
        for (const kit::object& testcase : kit::iterate(root.attr("iter")("testcase"))) {
            ++tests;
            if (!testcase.attr("find")("failure").is_none() || !testcase.attr("find")("error").is_none()) {
                ++failed;
            } else if (!testcase.attr("find")("skipped").is_none()) {
                ++skipped;
            }
        }
        return kit::tuple({kit::integer(tests), kit::integer(failed), kit::integer(skipped)});
    });
    if (read.failure) {
        if (read.failure->matches(PyExc_Exception)) return std::nullopt;  // absent, cut short, not XML
        read.failure->restore();
        throw kit::error();
    }
    const auto [tests, failed, skipped] = kit::unpack<3>(read.result);
    const cocotb_summary counts{kit::to_integer(tests),
                                kit::to_integer(tests) - kit::to_integer(failed) - kit::to_integer(skipped),
                                kit::to_integer(failed), kit::to_integer(skipped)};
    if (counts.tests == 0) return std::nullopt;
    return counts;
}

constexpr const char* no_test_message =
    "cocotb ran no test: nvc exited 0 without a cocotb summary (TESTS=... PASS=...); returncode 1\n";

constexpr const char* status_lost_message =
    "nvc's exit status is lost: another waiter of this process collected it (a SIGCHLD handler, or SIGCHLD "
    "ignored); returncode 1\n";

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
    // cocotb writes its results file at the end of a regression, after the summary line: the
    // file, where this run wrote one, is the better witness (a design may print anything).
    const kit::object results = results_file(env, build);
    const bool results_cleared = clear_results(results);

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
    std::optional<child_watch> watch;
    try {
        summary = stream_output(proc, !detached, watch);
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
    if (const std::optional<int> status = watch ? watch->status() : std::nullopt) {
        returncode = kit::integer(*status);
    } else if (watch && watch->status_lost()) {
        echo(kit::str(status_lost_message));
        returncode = kit::integer(1);
    }
    if (results_cleared) {
        if (std::optional<cocotb_summary> recorded = read_results(results)) summary = recorded;
    }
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
                                "\"failed\", \"skipped\" from the results file cocotb wrote in this run\n"
                                "(COCOTB_RESULTS_FILE, else results.xml in BUILD_DIR), else from the\n"
                                "total line of cocotb's summary table, each None when there is neither.\n"
                                "A run without a summary although nvc exits 0 (cocotb did not start, or\n"
                                "ran no test), and one whose exit status another waiter of this process\n"
                                "collected unseen, say so on sys.stdout and report returncode 1, so they\n"
                                "never read as success."})}});
    backend.set_attr("__doc__", kit::str("Runs cocotb test benches on nvc."));
    m.set("NVCBackend", backend);
}

}  // namespace

KIT_MODULE(nvc_backend, "The nvc simulator backend of the simulation layer.", body)
