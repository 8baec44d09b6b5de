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
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
#include <dlfcn.h>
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

// Raises TYPE(MESSAGE) with CAUSE as its __cause__, as `raise ... from cause` does.
[[noreturn]] void raise_from(PyObject* type, const kit::object& message, const kit::error& cause) {
    kit::object exception = kit::object::borrow(type)(message);
    PyObject* original = cause.value();
    Py_INCREF(original);
    PyException_SetCause(exception.ptr(), original);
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
        if (line.attr("startswith")("{").truthy()) return kit::import("json").attr("loads")(line);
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
    Py_DECREF(iterator);
    Py_ssize_t index = 0;
    for (const kit::object& word : kit::iterate(args)) {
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
// open. An attached run's group is ended as soon as the child has exited. Python signal
// handlers (Ctrl-C) run meanwhile; what they raise ends the read.
std::optional<cocotb_summary> read_pipe(int fd, pid_t child, bool end_group, const kit::object& decoder,
                                        std::chrono::milliseconds grace) {
    summary_scanner scanner;
    std::vector<char> buffer(echo_chunk);
    interrupt_hold interrupt(child, end_group, grace);
    auto child_done = [&] {
        interrupt.expire();
        if (!child_has_exited(child)) return false;
        if (end_group) end_process_group(child);
        return true;
    };
    bool exited = false;
    bool at_end = false;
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
        }
        if (PyErr_CheckSignals() != 0) {
            kit::error e;
            if (!interrupt.take(e, exited)) throw kit::error(std::move(e));
        }
    }
    echo(decoder.attr("decode")(kit::check(PyBytes_FromStringAndSize(nullptr, 0)), "final"_a = true));
    interrupt.raise_held();
    return scanner.finish();
}

// Echoes the child's output as it arrives and returns the last cocotb summary in it. A real pipe
// is read in bounded chunks, decoded as the process object's own text stream would decode it;
// a stand-in process whose `stdout` is only iterable (a list of lines) is iterated.
std::optional<cocotb_summary> stream_output(const kit::object& proc, bool end_group, std::chrono::milliseconds grace) {
    kit::object output = proc.attr("stdout");
    if (output.has_attr("fileno")) {
        const int fd = static_cast<int>(kit::to_integer(output.attr("fileno")()));
        kit::object codecs = kit::import("codecs");
        kit::object decoder = codecs.attr("getincrementaldecoder")(output.attr("encoding"))(output.attr("errors"));
        // Line ends as the text stream has them: \r\n and \r become \n.
        kit::object lines = kit::import("io").attr("IncrementalNewlineDecoder")(decoder, true);
        return read_pipe(fd, static_cast<pid_t>(kit::to_integer(proc.attr("pid"))), end_group, lines, grace);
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
    try {
        summary = stream_output(proc, !detached, interrupt_grace(module));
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
                      "\"failed\", \"skipped\" from cocotb's last TESTS=... summary line, each\n"
                      "None when no summary was printed. A run that prints no summary although\n"
                      "nvc exits 0 (cocotb did not start, or ran no test) says so on sys.stdout\n"
                      "and reports returncode 1, so it never reads as success. A KeyboardInterrupt\n"
                      "during an attached run is passed on to nvc as SIGINT, and cocotb's report is\n"
                      "echoed for at most _INTERRUPT_GRACE seconds before it is raised."})}});
    backend.set_attr("__doc__", kit::str("Runs cocotb test benches on nvc."));
    m.set("NVCBackend", backend);
}

}  // namespace

KIT_MODULE(nvc_backend, "The nvc simulator backend of the simulation layer.", body)
