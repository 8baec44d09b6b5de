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
// and whatever it writes afterwards meets a closed pipe. Ctrl-C (KeyboardInterrupt) during an
// attached run is passed on to nvc's group, and the run echoes cocotb's report for a short grace
// period before it ends the group and raises. QX_SIM_DETACH=1 in the run's
// environment asks for the opposite: the simulator is not tied to the caller at all, inside a
// transient scope of the user's systemd when there is one.
// Every cocotb line from 1.9 on is served, each with what its own makefiles and runner hand the
// simulator; what the installed cocotb reports is asked once per installation.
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
#include <cstring>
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
#include <dlfcn.h>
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
// back as its own failure. The work owns what it uses: a handler may end the call while the
// work goes on.
struct apart_outcome {
    kit::object result;                 // when the work returned
    std::optional<kit::error> failure;  // what the work raised
};

// One thread, kept for a series of calls (the echoes of a run), so that a call costs two hand-
// overs of the GIL rather than a thread. Its Python objects change hands under the GIL only.
class apart {
public:
    apart() = default;
    // The thread ends once its work is done (see close).
    ~apart() { close(); }
    apart(const apart&) = delete;
    apart& operator=(const apart&) = delete;

    apart_outcome call(std::function<kit::object()> work) {
        if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
            // A sub-interpreter runs no signal handler at all (and a new thread could only join
            // the main interpreter): whatever the work raises here is its own.
            return run_here(work);
        }
        if (PyErr_CheckSignals() != 0) throw kit::error();
        if (channel_ && still_busy()) close();  // on work that a handler's exception left: left to it
        if (!channel_) {
            auto channel = std::make_shared<shared>();
            try {
                std::thread([channel]() mutable { serve(std::move(channel)); }).detach();
            } catch (const std::system_error&) {
                // No thread to be had: the work runs here, and what it raises is handed back as
                // its own, so that the caller's fallbacks still hold (an absent results file, a
                // failing probe). KeyboardInterrupt and SystemExit pass on all the same: every
                // caller raises them again.
                return run_here(work);
            }
            channel_ = std::move(channel);
        }
        {
            std::scoped_lock hold(channel_->lock);
            channel_->work = std::move(work);
            channel_->busy = true;
        }
        channel_->wake.notify_one();
        for (;;) {
            {
                gil_released unlocked;
                std::unique_lock hold(channel_->lock);
                if (channel_->done.wait_for(hold, handler_latency, [&] { return !channel_->busy; })) break;
            }
            if (PyErr_CheckSignals() != 0) throw kit::error();
        }
        if (PyErr_CheckSignals() != 0) throw kit::error();
        std::scoped_lock hold(channel_->lock);
        return {std::exchange(channel_->result, kit::object()), std::exchange(channel_->failure, std::nullopt)};
    }

private:
    // How long the waiting thread sleeps before it runs pending signal handlers again.
    static constexpr auto handler_latency = 10ms;

    struct shared {
        std::mutex lock;
        std::condition_variable wake;
        std::condition_variable done;
        std::function<kit::object()> work;
        bool busy = false;
        bool closing = false;
        bool ended = false;
        kit::object result;
        std::optional<kit::error> failure;
    };

    static apart_outcome run_here(const std::function<kit::object()>& work) {
        std::optional<kit::error> failure;
        try {
            return {work(), std::nullopt};
        } catch (kit::error& e) {
            failure.emplace(std::move(e));
        }
        return {kit::object(), std::move(failure)};
    }

    // The thread: waits without the GIL, runs each work with it. The GIL is taken and dropped by
    // plain calls, not by a destructor: a thread that takes it while the interpreter finalizes
    // is ended there, by an unwinding that must not meet a noexcept frame.
    static void serve(std::shared_ptr<shared> channel) {
        const PyGILState_STATE state = PyGILState_Ensure();
        PyThreadState* thread = PyEval_SaveThread();
        for (;;) {
            std::function<kit::object()> work;
            {
                std::unique_lock hold(channel->lock);
                channel->wake.wait(hold, [&] { return channel->busy || channel->closing; });
                if (!channel->busy) break;
                work = std::move(channel->work);
            }
            PyEval_RestoreThread(thread);
            apart_outcome outcome = run_here(work);
            work = nullptr;  // what the work holds goes while this thread holds the GIL
            {
                std::scoped_lock hold(channel->lock);
                channel->result = std::move(outcome.result);
                if (outcome.failure) channel->failure.emplace(std::move(*outcome.failure));
                channel->busy = false;
            }
            thread = PyEval_SaveThread();
            channel->done.notify_one();
        }
        PyEval_RestoreThread(thread);
        {
            // What a call that a handler's exception ended left behind goes now, with the GIL:
            // this thread may hold the last reference to the channel and drops it without.
            std::scoped_lock hold(channel->lock);
            channel->result = kit::object();
            channel->failure.reset();
        }
        PyGILState_Release(state);
        std::scoped_lock hold(channel->lock);
        channel->ended = true;
        channel->done.notify_one();
    }

    bool still_busy() const {
        std::scoped_lock hold(channel_->lock);
        return channel_->busy;
    }

    // An idle thread is waited for until it has let go of the interpreter, so that none is left
    // to meet its finalization; one still on work that a handler's exception left is not.
    void close() {
        if (!channel_) return;
        bool idle = false;
        {
            std::scoped_lock hold(channel_->lock);
            channel_->closing = true;
            idle = !channel_->busy;
        }
        channel_->wake.notify_one();
        if (idle) {
            gil_released unlocked;
            std::unique_lock hold(channel_->lock);
            channel_->done.wait(hold, [&] { return channel_->ended; });
        }
        channel_.reset();
    }

    std::shared_ptr<shared> channel_;
};

// ---------------------------------------------------------------------------------------------
// _systemd_run_user_available

// States in which the user manager accepts a transient scope.
constexpr std::string_view usable_manager_states[] = {"running", "degraded", "starting"};

kit::object systemd_run_user_available(const kit::object& module) {
    kit::object which = kit::import("shutil").attr("which");
    if (which("systemd-run").is_none() || which("systemctl").is_none()) return kit::boolean(false);
    kit::object subprocess = module.attr("subprocess");
    const kit::object limit = module.attr("_SYSTEMD_PROBE_LIMIT");
    apart_outcome probe = apart().call([subprocess, limit] {
        return subprocess
            .attr("run")(kit::list({kit::str("systemctl"), kit::str("--user"), kit::str("is-system-running")}),
                         "stdin"_a = subprocess.attr("DEVNULL"), "capture_output"_a = true, "text"_a = true,
                         "timeout"_a = limit)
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

// Raises TYPE(MESSAGE) with CAUSE as its __cause__, as `raise ... from cause` does.
[[noreturn]] void raise_from(PyObject* type, const kit::object& message, const kit::error& cause) {
    kit::object exception = kit::object::borrow(type)(message);
    PyException_SetCause(exception.ptr(), kit::object::borrow(cause.value()).release());
    PyErr_SetObject(type, exception.ptr());
    throw kit::error();
}

// type(VALUE).__name__
kit::object type_name(const kit::object& value) {
    return kit::object::steal(PyObject_Type(value.ptr())).attr("__name__");
}

// TypeError(FORMAT % (NAME, type(VALUE).__name__)); FORMAT takes a %s and a %U.
[[noreturn]] void raise_type_error(const char* format, const char* name, const kit::object& value) {
    PyErr_Format(PyExc_TypeError, format, name, type_name(value).ptr());
    throw kit::error();
}

// ---- What a run needs from cocotb

// Runs in the interpreter cocotb is installed for: the caller's own when it has cocotb,
// else as `python -c`. It asks the installed package what its makefiles and runner ask
// (cocotb_tools.config from 2.0 on, cocotb.config on 1.9): the library nvc loads, libpython,
// the interpreter, and from 2.1 on the Python entry point that GPI_USERS names. A cocotb
// before 1.9 has no nvc support and answers its version alone.
constexpr const char* cocotb_query = R"py(
def _cocotb_report(find_libpython=True):
    import re
    import sys
    from importlib import metadata

    try:
        version = metadata.version("cocotb")
    except metadata.PackageNotFoundError:  # a source tree on sys.path
        import cocotb

        version = cocotb.__version__
    report = {"version": version, "python_bin": sys.executable}
    line = re.match(r"(\d+)\.(\d+)", report["version"])
    if line is None or (int(line[1]), int(line[2])) < (1, 9):
        return report
    try:
        import cocotb_tools.config as config
    except ImportError:
        import cocotb.config as config
    entry = getattr(config, "lib_entry", None)
    report["vhpi"] = str(entry("vhpi", "nvc") if entry else config.lib_name_path("vhpi", "nvc"))
    if hasattr(config, "pygpi_entry_point"):
        report["entry_point"] = config.pygpi_entry_point()
    if find_libpython:
        import find_libpython

        report["libpython"] = find_libpython.find_libpython()
    return report
)py";
constexpr const char* cocotb_query_answer = "import json\nprint(json.dumps(_cocotb_report()))\n";

// The interpreter named by a cocotb-config script as pip and uv write one: a `#!` line naming
// a Python (directly or through env), or `#!/bin/sh` and an `'''exec' "PYTHON"` line for a
// path that a `#!` line cannot hold. Empty for anything else (a wrapper, a binary, no file).
std::string script_interpreter(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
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

// One answer of a process started for cocotb, without its line feed. A program that is not
// there or fails is reported with what it printed on stderr, not as subprocess's own error.
kit::object ask(const kit::object& subprocess, const kit::object& argv, const char* what) {
    try {
        return subprocess
            .attr("check_output")(argv, "text"_a = true, "stdin"_a = subprocess.attr("DEVNULL"),
                                  "stderr"_a = subprocess.attr("PIPE"))
            .attr("strip")();
    } catch (const kit::error& e) {
        kit::object program = argv[0];
        if (e.matches(PyExc_FileNotFoundError)) {
            if (program == std::string_view("cocotb-config"))
                raise_from(PyExc_RuntimeError,
                           kit::str("cocotb was not found: this interpreter has no cocotb, and no cocotb-config is on "
                                    "PATH; the nvc backend needs cocotb 1.9 or later"),
                           e);
            raise_from(PyExc_RuntimeError,
                       kit::str("could not start {} to ask cocotb {}").attr("format")(program, kit::str(what)), e);
        }
        if (e.matches(kit::import("subprocess").attr("CalledProcessError").ptr())) {
            kit::object error = kit::object::borrow(e.value());
            kit::object stderr_text = error.attr("stderr");
            raise_from(PyExc_RuntimeError,
                       kit::str("{} failed (exit status {}) when asked cocotb {}{}")
                           .attr("format")(program, error.attr("returncode"), kit::str(what),
                                           stderr_text.is_none() || !stderr_text.truthy()
                                               ? kit::str("")
                                               : kit::str(":\n").attr("__add__")(stderr_text.attr("rstrip")())),
                       e);
        }
        throw;
    }
}

// The report in ANSWER: the last line that holds a JSON object. A config tool that answers the
// library's path alone (as `cocotb-config --lib-name-path vhpi nvc` does) gives that and
// nothing more.
kit::object parse_report(const kit::object& answer) {
    kit::object lines = answer.attr("splitlines")();
    for (Py_ssize_t i = kit::length(lines) - 1; i >= 0; --i) {
        kit::object line = lines[i].attr("strip")();
        if (!line.attr("startswith")("{").truthy()) continue;
        try {
            return kit::import("json").attr("loads")(line);
        } catch (const kit::error& e) {
            // A report cut short (a query killed mid-answer, a full disk): said as cocotb's, not
            // as a bare JSON error.
            if (!e.matches(PyExc_ValueError)) throw;
            raise_from(
                PyExc_RuntimeError,
                kit::str("cocotb's answer to the configuration query is no JSON report: {!r}").attr("format")(line), e);
        }
    }
    kit::object report = kit::dict();
    kit::set_item(report, "vhpi", answer);
    return report;
}

// The shared libpython this interpreter runs on, as find_libpython (what cocotb's makefiles and
// runner ask) finds it first: the library that holds the interpreter's own symbols, else, for an
// interpreter linked statically, the shared library its build names. Asked here rather than
// through find_libpython, which starts ldconfig through this process's subprocess module. None
// where there is none.
kit::object own_libpython() {
    kit::object os = kit::import("os");
    Dl_info info{};
    // The address of a function of the interpreter, taken as a plain pointer for dladdr.
    void* symbol = nullptr;
    auto* function = &Py_IsInitialized;
    static_assert(sizeof symbol == sizeof function);
    std::memcpy(&symbol, &function, sizeof symbol);
    if (dladdr(symbol, &info) != 0 && info.dli_fname != nullptr) {
        const std::string_view file(info.dli_fname);
        if (file.substr(file.rfind('/') + 1).starts_with("libpython"))
            return os.attr("fsdecode")(
                kit::check(PyBytes_FromStringAndSize(file.data(), static_cast<Py_ssize_t>(file.size()))));
    }
    kit::object config = kit::import("sysconfig").attr("get_config_var");
    kit::object isfile = os.attr("path").attr("isfile");
    for (const char* directory : {"LIBDIR", "LIBPL"}) {
        kit::object place = config(directory);
        if (place.is_none()) continue;
        for (const char* name : {"INSTSONAME", "LDLIBRARY"}) {
            kit::object library = config(name);
            if (library.is_none() || !library.attr("startswith")("libpython").truthy() ||
                (!library.attr("endswith")(".so").truthy() && !kit::contains(library, kit::str(".so."))))
                continue;
            kit::object path = os.attr("path").attr("join")(place, library);
            if (isfile(path).truthy()) return path;
        }
    }
    return kit::none();
}

kit::object stat_key(const kit::object& os, const kit::object& path) {
    kit::object st = os.attr("stat")(path);
    return kit::tuple({path, st.attr("st_ino"), st.attr("st_size"), st.attr("st_mtime_ns")});
}

// What cocotb reports, once per interpreter and cocotb installation: the answers are kept in
// the module's `_cocotb_setups`, keyed by the installation's files, so that a reinstalled cocotb
// is asked again. The calling interpreter's own cocotb (whether or not its environment is
// activated) is asked in this process; else the cocotb-config beside sys.executable, else the
// one on PATH, by one run of the interpreter its script names (two where the script names none:
// the tool's --python-bin first).
kit::object cocotb_setup(const kit::object& module) {
    kit::object os = kit::import("os");
    kit::object sys = kit::import("sys");
    kit::object cache = module.attr("_cocotb_setups");
    kit::object executable = sys.attr("executable");
    const bool has_executable = !executable.is_none() && executable.truthy();

    kit::object spec = has_executable ? kit::import("importlib.util").attr("find_spec")("cocotb") : kit::none();
    if (!spec.is_none()) {
        kit::object origin = spec.attr("origin");
        kit::object key = kit::tuple({kit::str("in-process"), origin.is_none() ? kit::none() : stat_key(os, origin)});
        kit::object known = cache.attr("get")(key);
        if (!known.is_none()) return known;
        kit::object names = kit::dict();
        kit::set_item(names, "__name__", kit::str("vintal_core.sim.backends.nvc_backend.cocotb_query"));
        kit::import("builtins").attr("exec")(kit::str(cocotb_query), names);
        // Nothing in this process may start a process but the run: a caller (a test) may be
        // watching what Popen starts.
        kit::object report = names["_cocotb_report"]("find_libpython"_a = false);
        kit::set_item(report, "libpython", own_libpython());
        kit::set_item(cache, key, report);
        return report;
    }

    kit::object subprocess = module.attr("subprocess");
    kit::object path = os.attr("path");
    kit::object tool = kit::none();
    if (has_executable) {
        kit::object beside = path.attr("join")(path.attr("dirname")(executable), kit::str("cocotb-config"));
        if (path.attr("isfile")(beside).truthy() && os.attr("access")(beside, os.attr("X_OK")).truthy()) tool = beside;
    }
    if (tool.is_none()) tool = kit::which(kit::import("shutil"), "cocotb-config");
    kit::object key = kit::none();
    std::string interpreter;
    if (tool.is_none()) {
        tool = kit::str("cocotb-config");  // not on PATH: subprocess says so
    } else {
        key = kit::tuple({kit::str("tool"), stat_key(os, tool)});
        kit::object known = cache.attr("get")(key);
        if (!known.is_none()) return known;
        kit::object encoded = os.attr("fsencode")(tool);
        interpreter = script_interpreter(
            std::string(PyBytes_AsString(encoded.ptr()), static_cast<std::size_t>(PyBytes_Size(encoded.ptr()))));
    }
    kit::object python = interpreter.empty()
                             ? ask(subprocess, kit::list({tool, kit::str("--python-bin")}), "for its interpreter")
                             : os.attr("fsdecode")(kit::check(PyBytes_FromStringAndSize(
                                   interpreter.data(), static_cast<Py_ssize_t>(interpreter.size()))));
    kit::object query = kit::str(std::string(cocotb_query) + cocotb_query_answer);
    kit::object report =
        parse_report(ask(subprocess, kit::list({python, kit::str("-c"), query}), "for its configuration"));
    // Only a full report is kept; a tool that answered the library alone is asked again.
    if (!key.is_none() && kit::contains(report, kit::str("version"))) kit::set_item(cache, key, report);
    return report;
}

void set_default(const kit::object& env, std::string_view name, const std::function<kit::object()>& value) {
    if (!kit::contains(env, kit::str(name))) kit::set_item(env, name, value());
}

// cocotb's name of TOPLEVEL: nvc elaborates `entity-architecture`, cocotb's root handle is the
// entity.
kit::object cocotb_toplevel(const kit::object& toplevel) {
    kit::object text = kit::check(PyObject_Str(toplevel.ptr()));
    if (text.attr("startswith")("\\").truthy()) return text;  // an extended identifier is taken whole
    return text.attr("split")("-", 1)[0];
}

// What cocotb's own makefiles and runner (share/makefiles, cocotb_tools/makefiles,
// runner.py) hand the simulator, for the cocotb line of REPORT. The caller's settings (the
// process environment, then EXTRA_ENV) win over every value derived here.
kit::object run_environment(const kit::object& report, const kit::object& toplevel, const kit::object& test_module,
                            const kit::object& language, const kit::object& extra_env) {
    kit::object os = kit::import("os");
    kit::object env = os.attr("environ").attr("copy")();
    // Both generations of cocotb's names: 1.x reads MODULE/TOPLEVEL, 2.x the COCOTB_ ones.
    kit::object root = cocotb_toplevel(toplevel);
    kit::set_item(env, "MODULE", test_module);
    kit::set_item(env, "COCOTB_TEST_MODULES", test_module);
    kit::set_item(env, "TOPLEVEL", root);
    kit::set_item(env, "COCOTB_TOPLEVEL", root);
    kit::set_item(env, "TOPLEVEL_LANG", language);
    // nvc runs in the build directory; the test module sits where the caller works.
    kit::object cwd = os.attr("getcwd")();
    kit::object python_path = env.attr("get")("PYTHONPATH");
    kit::set_item(env, "PYTHONPATH",
                  python_path.is_none() || !python_path.truthy()
                      ? cwd
                      : os.attr("pathsep").attr("join")(kit::list({cwd, python_path})));
    if (!extra_env.is_none()) env.attr("update")(extra_env);

    auto reported = [&](const char* name) { return report.attr("get")(name); };
    kit::object version = reported("version");
    kit::object libpython = reported("libpython");
    kit::object python_bin = reported("python_bin");
    // cocotb's embedded interpreter loads libpython from this path and refuses to start
    // without it.
    if (!libpython.is_none()) set_default(env, "LIBPYTHON_LOC", [&] { return libpython; });
    // The interpreter cocotb is installed for, whose site-packages the embedded one must see.
    if (!python_bin.is_none()) set_default(env, "PYGPI_PYTHON_BIN", [&] { return python_bin; });
    if (version.is_none()) return env;  // a config tool that named the library alone
    if (version.attr("startswith")("1.").truthy()) {
        // 1.x takes that interpreter's virtual environment from VIRTUAL_ENV alone, as an
        // activated one sets it.
        kit::object path = os.attr("path");
        kit::object venv = path.attr("dirname")(path.attr("dirname")(python_bin));
        if (!kit::contains(env, kit::str("VIRTUAL_ENV")) &&
            path.attr("isfile")(path.attr("join")(venv, kit::str("pyvenv.cfg"))).truthy())
            kit::set_item(env, "VIRTUAL_ENV", venv);
        return env;
    }
    // 2.1 starts nothing without GPI users: libpython, then cocotb's Python entry point; 2.0
    // loads libpython from LIBPYTHON_LOC itself.
    kit::object entry_point = reported("entry_point");
    if (!entry_point.is_none() && !kit::contains(env, kit::str("GPI_USERS"))) {
        kit::object loc = env.attr("get")("LIBPYTHON_LOC");
        if (loc.is_none()) {
            PyErr_Format(PyExc_RuntimeError,
                         "cocotb %U found no libpython for %R; set LIBPYTHON_LOC to the interpreter's shared library",
                         version.ptr(), python_bin.ptr());
            throw kit::error();
        }
        kit::set_item(env, "GPI_USERS", kit::str(";").attr("join")(kit::list({loc, entry_point})));
    }
    set_default(env, "COCOTB_TRUST_INERTIAL_WRITES", [] { return kit::str("1"); });
    return env;
}

// ---- The arguments of a run

// ARGS as a list of str: None is none at all; a str alone, or anything but an iterable of str,
// is refused, naming NAME.
kit::object checked_words(const kit::object& args, const char* name) {
    kit::object words = kit::list();
    if (args.is_none()) return words;
    if (PyUnicode_Check(args.ptr()) || PyBytes_Check(args.ptr()) || PyByteArray_Check(args.ptr()))
        raise_type_error("%s must be a sequence of str, not a single %U", name, args);
    PyObject* iterator = PyObject_GetIter(args.ptr());
    if (iterator == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw kit::error();
        PyErr_Clear();
        raise_type_error("%s must be a sequence of str, not %U", name, args);
    }
    Py_ssize_t index = 0;
    for (const kit::object& word : kit::iterate(kit::object::steal(iterator))) {
        if (!PyUnicode_Check(word.ptr())) {
            PyErr_Format(PyExc_TypeError, "%s[%zd] must be str, not %U", name, index, type_name(word).ptr());
            throw kit::error();
        }
        kit::append(words, word);
        ++index;
    }
    return words;
}

// nvc's `-gNAME=VALUE` for each generic, VALUE as str() gives it, as cocotb's runner does.
kit::object generic_options(const kit::object& parameters) {
    kit::object options = kit::list();
    if (parameters.is_none()) return options;
    if (!kit::isinstance(parameters, kit::import("collections.abc").attr("Mapping")))
        raise_type_error("%s must be a mapping of generic names to values, not %U", "parameters", parameters);
    for (const kit::object& item : kit::iterate(parameters.attr("items")())) {
        auto [name, value] = kit::unpack<2>(item);
        if (!PyUnicode_Check(name.ptr()))
            raise_type_error("%s keys must be str (generic names), not %U", "parameters", name);
        if (!name.truthy() || kit::contains(name, kit::str("="))) {
            PyErr_Format(PyExc_ValueError, "parameters: %R is not a generic name", name.ptr());
            throw kit::error();
        }
        kit::append(options, kit::str("-g{}={}").attr("format")(name, value));
    }
    return options;
}

// WAVES as cocotb 2.x reads it: 1, yes, y, on, true, enable (any case) record; 0, no, n, off,
// false, disable or empty do not; any other value is refused.
bool waves_requested(const kit::object& env) {
    kit::object value = env.attr("get")("WAVES");
    if (value.is_none() || !value.truthy()) return false;
    kit::object word = value.attr("strip")().attr("lower")();
    for (const char* yes : {"1", "yes", "y", "on", "true", "enable"})
        if (word == std::string_view(yes)) return true;
    for (const char* no : {"0", "no", "n", "off", "false", "disable", ""})
        if (word == std::string_view(no)) return false;
    PyErr_Format(PyExc_ValueError, "WAVES=%R is neither true (1, yes, on, true) nor false (0, no, off, false)",
                 value.ptr());
    throw kit::error();
}

// nvc [GLOBAL OPTIONS] COMMAND [OPTIONS] ...: the work library and the search path are
// global options and must precede the commands. Elaboration is the one of cocotb's runner
// (in memory, the code compiled as it runs), with the caller's options and generics after it.
kit::object nvc_command(const kit::object& build, const kit::object& work_library, const kit::object& toplevel,
                        const kit::object& vhpi_library, const kit::object& elab_args, const kit::object& generics,
                        const kit::object& sim_args, const kit::object& wave_file) {
    kit::object join = kit::import("os").attr("path").attr("join");
    // Built as Python text, so that a build directory whose name is not UTF-8 (held by Python
    // as lone surrogates) reaches nvc byte for byte.
    auto concat = [](const kit::object& text, const kit::object& more) {
        return kit::check(PyUnicode_Concat(text.ptr(), more.ptr()));
    };
    kit::object work_option =
        concat(concat(concat(kit::str("--work="), kit::check(PyObject_Str(work_library.ptr()))), kit::str(":")),
               kit::check(PyObject_Str(join(build, work_library).ptr())));
    kit::object argv = kit::list({kit::str("nvc"), work_option, kit::str("-L"), build, kit::str("-e"), toplevel,
                                  kit::str("--no-save"), kit::str("--jit")});
    for (const kit::object& arg : kit::iterate(elab_args)) kit::append(argv, arg);
    for (const kit::object& arg : kit::iterate(generics)) kit::append(argv, arg);
    kit::append(argv, kit::str("-r"));
    kit::append(argv, concat(kit::str("--load="), kit::check(PyObject_Str(vhpi_library.ptr()))));
    if (!wave_file.is_none()) kit::append(argv, concat(kit::str("--wave="), wave_file));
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
void echo(apart& writer, const kit::object& text) {
    PyObject* stdout_stream = PySys_GetObject("stdout");  // borrowed; None without a console
    if (stdout_stream == nullptr || stdout_stream == Py_None) return;
    apart_outcome written = writer.call([stream = kit::object::borrow(stdout_stream), text] {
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

// Ctrl-C during an attached run, as a terminal user expects: the first KeyboardInterrupt is held,
// SIGINT goes to nvc's group (as the terminal sends it to its foreground group; nvc, in a session
// of its own, got none), and the run goes on echoing while nvc stops and cocotb writes its report,
// for at most the grace period; then the group is ended as after any exit, and the interrupt is
// raised. A second interrupt, or one once nvc has exited, is raised at once.
class interrupt_hold {
public:
    interrupt_hold(pid_t child, bool attached, std::chrono::milliseconds grace)
        : child_(child), attached_(attached), grace_(grace) {}

    // True when E is held; false when the caller is to raise it.
    bool take(kit::error& e, bool exited) {
        if (!attached_ || exited || held_ || !e.matches(PyExc_KeyboardInterrupt)) return false;
        held_.emplace(std::move(e));
        killpg(child_, SIGINT);
        deadline_ = std::chrono::steady_clock::now() + grace_;
        return true;
    }

    // Without the GIL: a child still running once the grace period is over has its group ended.
    void expire() {
        if (held_ && !ended_ && std::chrono::steady_clock::now() >= deadline_) {
            ended_ = true;
            end_process_group(child_);
        }
    }

    void raise_held() {
        if (held_) throw kit::error(std::move(*held_));
    }

private:
    pid_t child_;
    bool attached_;
    std::chrono::milliseconds grace_;
    std::optional<kit::error> held_;
    bool ended_ = false;
    std::chrono::steady_clock::time_point deadline_;
};

// Echoes what arrives on the pipe FD until the child has exited and the pipe is empty: nvc and
// its group write nothing more then, and only an escaped descendant could still hold the pipe
// open. An attached run's group is ended as soon as the child has exited while the pipe is held. Python signal
// handlers (Ctrl-C) run meanwhile; what they raise ends the read.
std::optional<cocotb_summary> read_pipe(int fd, pid_t child, child_watch& watch, bool end_group,
                                        const kit::object& decoder, apart& writer, std::chrono::milliseconds grace) {
    summary_scanner scanner;
    std::vector<char> buffer(echo_chunk);
    interrupt_hold interrupt(child, end_group, grace);
    bool exited = false;
    bool at_end = false;
    // Once the child has exited, its group is ended here only while some process still holds the
    // pipe's write end (POLLHUP says none does): such a helper could otherwise hold the read. In
    // every case the caller's reap ends the group right after the read; ending it twice would
    // cost a second look at every process of the system.
    auto pipe_held = [&] {
        pollfd probe{.fd = fd, .events = POLLIN, .revents = 0};
        return poll(&probe, 1, 0) < 0 || (probe.revents & POLLHUP) == 0;
    };
    auto child_done = [&] {
        interrupt.expire();
        if (!watch.exited()) return false;
        if (end_group && !at_end && pipe_held()) end_process_group(child);
        return true;
    };
    std::chrono::steady_clock::time_point drain_end;
    while (!at_end) {
        try {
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
                echo(writer, decoder.attr("decode")(kit::check(PyBytes_FromStringAndSize(bytes.data(), count))));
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
        } catch (kit::error& e) {
            if (!interrupt.take(e, exited)) throw;
        }
    }
    // The child may close its output and still run for a while.
    for (auto pause = 1ms; !exited; pause = std::min(pause * 2, poll_interval)) {
        {
            gil_released unlocked;
            exited = child_done();
            if (!exited) std::this_thread::sleep_for(pause);
            watch.exited();
        }
        if (PyErr_CheckSignals() != 0) {
            kit::error e;
            if (!interrupt.take(e, exited)) throw kit::error(std::move(e));
        }
    }
    echo(writer, decoder.attr("decode")(kit::check(PyBytes_FromStringAndSize(nullptr, 0)), "final"_a = true));
    interrupt.raise_held();
    return scanner.finish();
}

// Echoes the child's output as it arrives and returns the last cocotb summary in it. A real pipe
// is read in bounded chunks, decoded as the process object's own text stream would decode it;
// a stand-in process whose `stdout` is only iterable (a list of lines) is iterated.
// WATCH is made for the real child, before any Python code runs after its start; WRITER echoes.
std::optional<cocotb_summary> stream_output(const kit::object& proc, bool end_group, std::optional<child_watch>& watch,
                                            apart& writer, std::chrono::milliseconds grace) {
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
        return read_pipe(fd, static_cast<pid_t>(pid), *watch, end_group, lines, writer, grace);
    }
    summary_scanner scanner;
    for (const kit::object& line : kit::iterate(output)) {
        echo(writer, line);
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
std::optional<cocotb_summary> read_results(apart& reader, const kit::object& path) {
    apart_outcome read = reader.call([path] {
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

// How long an interrupted run waits for nvc and cocotb to finish their report: the module's
// `_INTERRUPT_GRACE`, in seconds.
std::chrono::milliseconds interrupt_grace(const kit::object& module) {
    const double seconds = PyFloat_AsDouble(module.attr("_INTERRUPT_GRACE").ptr());
    if (seconds == -1.0 && PyErr_Occurred() != nullptr) throw kit::error();
    if (!(seconds >= 0.0)) return 0ms;
    return std::chrono::milliseconds(static_cast<long long>(std::min(seconds, 86400.0) * 1000.0));
}

kit::object run_cocotb(const kit::call& c, launcher_pid& launcher) {
    const kit::object module = c.module();
    apart writer;  // the echoes of this run, and the read of its results file
    const kit::object toplevel = c[1], test_module = c[2], build_dir = c[3], work_library = c[4], language = c[6],
                      extra_env = c[7];
    // Checked before anything starts: a str would otherwise reach nvc one character at a time.
    const kit::object sim_args = checked_words(c[5], "sim_args");
    const kit::object elab_args = checked_words(c[9], "elab_args");
    const kit::object generics = generic_options(c[8]);
    kit::object subprocess = module.attr("subprocess");
    kit::object os = kit::import("os");
    // Absolute, because nvc runs inside it and the work library path must still point there.
    kit::object build = os.attr("path").attr("abspath")(os.attr("fspath")(build_dir));

    kit::object report = cocotb_setup(module);
    if (!kit::contains(report, kit::str("vhpi"))) {
        PyErr_Format(PyExc_RuntimeError,
                     "cocotb %S (installed for %S) has no nvc support: the nvc backend needs cocotb 1.9 or later",
                     report.attr("get")("version").ptr(), report.attr("get")("python_bin").ptr());
        throw kit::error();
    }
    kit::object env = run_environment(report, toplevel, test_module, language, extra_env);
    // The wave file of cocotb's runner: TOPLEVEL.fst in the build directory.
    kit::object wave_file = kit::none();
    if (waves_requested(env))
        wave_file = os.attr("path").attr("join")(
            build,
            kit::check(PyUnicode_Concat(kit::check(PyObject_Str(toplevel.ptr())).ptr(), kit::str(".fst").ptr())));
    kit::object argv =
        nvc_command(build, work_library, toplevel, report["vhpi"], elab_args, generics, sim_args, wave_file);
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
            echo(writer, kit::str(detach_unavailable_warning));
        }
    } else {
        preexec_fn = module.attr("_set_pdeathsig");
    }

    kit::object proc;
    {
        launcher_record record(launcher);
        // A new session in every mode: the terminal's Ctrl-C and hangup reach the caller,
        // which ends an attached run itself, and never reach a detached one.
        try {
            proc = subprocess.attr("Popen")(argv, "stdout"_a = subprocess.attr("PIPE"),
                                            "stderr"_a = subprocess.attr("STDOUT"), "text"_a = true,
                                            "errors"_a = "replace", "env"_a = env, "cwd"_a = build,
                                            "start_new_session"_a = true, "preexec_fn"_a = preexec_fn);
        } catch (const kit::error& e) {
            // The program, not the build directory (whose absence subprocess reports alike).
            if (!e.matches(PyExc_FileNotFoundError)) throw;
            kit::object program = argv[0];
            if (kit::object::borrow(e.value()).attr("filename") != program) throw;
            kit::object error =
                kit::import("builtins")
                    .attr("FileNotFoundError")(kit::integer(ENOENT),
                                               kit::str("{} was not found on PATH").attr("format")(program), program);
            PyException_SetCause(error.ptr(), kit::object::borrow(e.value()).release());
            PyErr_SetObject(PyExc_FileNotFoundError, error.ptr());
            throw kit::error();
        }
    }

    std::optional<cocotb_summary> summary;
    std::optional<child_watch> watch;
    try {
        summary = stream_output(proc, !detached, watch, writer, interrupt_grace(module));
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
        echo(writer, kit::str(status_lost_message));
        returncode = kit::integer(1);
    }
    if (results_cleared) {
        if (std::optional<cocotb_summary> recorded = read_results(writer, results)) summary = recorded;
    }
    // nvc exits 0 also when cocotb never started (no libpython, no GPI users, a test module
    // that does not import) or ran no test; that must not read as success.
    if (!summary && returncode == kit::integer(0)) {
        echo(writer, kit::str(no_test_message));
        returncode = kit::integer(1);
    }
    return run_result(returncode, summary);
}

void body(const kit::module& m) {
    auto launcher = std::make_shared<launcher_pid>(0);

    m.set("subprocess", kit::import("subprocess"));
    // What each cocotb installation reported, for the life of the module (see cocotb_setup).
    m.set("_cocotb_setups", kit::dict());
    // Seconds an interrupted attached run gives nvc and cocotb to finish their report.
    m.set("_INTERRUPT_GRACE", kit::integer(3));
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
          kit::function(
              m, "_run_cocotb",
              {kit::param("self"), kit::param("toplevel"), kit::param("test_module"), kit::param("build_dir"),
               kit::param("work_library"), kit::param("sim_args").defaults_to(kit::none()),
               kit::param("language").defaults_to(kit::str("vhdl")), kit::param("extra_env").defaults_to(kit::none()),
               kit::kwonly("parameters").defaults_to(kit::none()), kit::kwonly("elab_args").defaults_to(kit::none())},
              [launcher](const kit::call& c) { return run_cocotb(c, *launcher); },
              {.qualname = "NVCBackend._run_cocotb",
               .doc = "Elaborate TOPLEVEL from WORK_LIBRARY (at BUILD_DIR/WORK_LIBRARY) and run it\n"
                      "under cocotb with TEST_MODULE. BUILD_DIR is a str or path object, relative\n"
                      "to the current directory or absolute; nvc runs in it, and TEST_MODULE is\n"
                      "found from the current directory or PYTHONPATH. TOPLEVEL may name an\n"
                      "architecture (entity-arch): nvc elaborates it, cocotb is given the entity.\n"
                      "SIM_ARGS and the keyword ELAB_ARGS (None or a sequence of str) are extra\n"
                      "run and elaboration options; the keyword PARAMETERS (None or a mapping)\n"
                      "sets top-level generics (-gNAME=VALUE). EXTRA_ENV (None or a dict) is laid\n"
                      "over the run's environment; WAVES=1 there (or in the process environment)\n"
                      "writes the wave file BUILD_DIR/TOPLEVEL.fst.\n\n"
                      "cocotb 1.9 or later, the calling interpreter's own, else the one of\n"
                      "cocotb-config beside sys.executable or on PATH; what it reports is asked\n"
                      "once per installation. The variables that its line needs (LIBPYTHON_LOC,\n"
                      "PYGPI_PYTHON_BIN, VIRTUAL_ENV for 1.9, GPI_USERS for 2.1 and\n"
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
                      "never read as success. A KeyboardInterrupt during an attached run is\n"
                      "passed on to nvc as SIGINT, and cocotb's report is echoed for at most\n"
                      "_INTERRUPT_GRACE seconds before it is raised."})}});
    backend.set_attr("__doc__", kit::str("Runs cocotb test benches on nvc."));
    m.set("NVCBackend", backend);
}

}  // namespace

KIT_MODULE(nvc_backend, "The nvc simulator backend of the simulation layer.", body)
