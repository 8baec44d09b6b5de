// vintal_core.sim.backends.nvc_backend: runs a cocotb test bench on the nvc simulator.
//
// The backend starts nvc once per run and streams its output. An attached run (the default)
// ties the simulator's life to the caller's: the child gets a parent-death signal and leads a
// process group of its own, which is ended after the run, so neither nvc nor a helper it
// started outlives the run or the caller. QX_SIM_DETACH=1 in the run's environment asks for
// the opposite: the simulator is not tied to the caller at all, inside a transient scope of
// the user's systemd when there is one. Both cocotb lines (1.9 and 2.x) are served, each
// with what its own makefiles hand the simulator.
#include "kit.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <dirent.h>
#include <pthread.h>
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

void write_to_python_stdout(const kit::object& text) {
    PyObject* stdout_stream = PySys_GetObject("stdout");  // borrowed; None without a console
    if (stdout_stream == nullptr || stdout_stream == Py_None) return;
    kit::object stream = kit::object::borrow(stdout_stream);
    stream.attr("write")(text);
    stream.attr("flush")();
}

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
// called without the GIL, also from the exit watcher's thread.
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
            "stdin"_a = subprocess.attr("DEVNULL"), "capture_output"_a = true, "text"_a = true, "timeout"_a = 5);
        state = probe.attr("stdout").attr("strip")();
    } catch (const kit::error& e) {
        // No user bus, no manager, a hanging probe: all mean "no scope here".
        if (e.matches(PyExc_Exception)) return kit::boolean(false);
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

// Reading the child's output blocks for as long as anything holds the pipe open, and a
// helper the simulator left behind may hold it forever. This watcher notices the child's
// exit without reaping it (the pid, and so the group id, stay reserved while the child is a
// zombie) and ends the child's group then, which closes the pipe.
class child_exit_watcher {
public:
    explicit child_exit_watcher(pid_t child) : child_(child), thread_([this] { run(); }) {}
    ~child_exit_watcher() { stop(); }
    child_exit_watcher(const child_exit_watcher&) = delete;
    child_exit_watcher& operator=(const child_exit_watcher&) = delete;

    // Until the child has exited and its group is ended, or the pid proved not to be a child
    // of this process. Python signal handlers (Ctrl-C) still run meanwhile.
    void wait_finished() {
        for (;;) {
            {
                gil_released unlocked;
                std::unique_lock lock(mutex_);
                if (changed_.wait_for(lock, 100ms, [this] { return finished_; })) return;
            }
            if (PyErr_CheckSignals() != 0) throw kit::error();
        }
    }

private:
    void stop() noexcept {
        {
            std::lock_guard lock(mutex_);
            stop_requested_ = true;
        }
        changed_.notify_all();
        if (!thread_.joinable()) return;
        gil_released unlocked;
        thread_.join();
    }

    void run() {
        // Signals for the process belong to Python's main thread, not to this one.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(mutex_);
        while (!stop_requested_) {
            siginfo_t info{};
            const int status = waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOHANG | WNOWAIT);
            if (status == 0 && info.si_pid == child_) {
                lock.unlock();
                end_process_group(child_);
                lock.lock();
                break;
            }
            if (status != 0 && errno != EINTR) break;  // ECHILD: not a child of ours to watch
            changed_.wait_for(lock, poll_interval, [this] { return stop_requested_; });
        }
        finished_ = true;
        changed_.notify_all();
    }

    const pid_t child_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_requested_ = false;
    bool finished_ = false;
    std::thread thread_;  // last: starts once the members it uses exist
};

struct cocotb_summary {
    long long tests, passed, failed, skipped;
};

std::optional<cocotb_summary> parse_summary(const std::string& line) {
    static const std::regex summary_line(R"(TESTS=(\d+)\s+PASS=(\d+)\s+FAIL=(\d+)\s+SKIP=(\d+))");
    std::smatch match;
    if (!std::regex_search(line, match, summary_line)) return std::nullopt;
    long long counts[4];
    for (int i = 0; i < 4; ++i) {
        const std::string digits = match[i + 1].str();
        const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), counts[i]);
        if (parsed.ec != std::errc()) return std::nullopt;
    }
    return cocotb_summary{counts[0], counts[1], counts[2], counts[3]};
}

// Echoes every line as it arrives and keeps the last cocotb summary seen.
std::optional<cocotb_summary> stream_output(const kit::object& proc) {
    std::optional<cocotb_summary> summary;
    for (const kit::object& line : kit::iterate(proc.attr("stdout"))) {
        write_to_python_stdout(line);
        if (auto parsed = parse_summary(kit::str_of(line))) summary = parsed;
    }
    return summary;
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
            write_to_python_stdout(kit::str(detach_unavailable_warning));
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
    if (!detached) {
        try {
            child_exit_watcher watcher(static_cast<pid_t>(kit::to_integer(proc.attr("pid"))));
            summary = stream_output(proc);
            watcher.wait_finished();
        } catch (...) {
            module.attr("_reap_process_group")(proc);
            throw;
        }
        module.attr("_reap_process_group")(proc);
    } else {
        summary = stream_output(proc);
    }
    kit::object returncode = proc.attr("wait")();
    // Read to its end; closed here rather than by the collector, which warns about it.
    if (kit::object output = proc.attr("stdout"); output.has_attr("close")) output.attr("close")();
    // nvc exits 0 also when cocotb never started (no libpython, no GPI users, a test module
    // that does not import) or ran no test; that must not read as success.
    if (!summary && returncode == kit::integer(0)) {
        write_to_python_stdout(kit::str(no_test_message));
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
                                "The simulator's output is echoed to sys.stdout line by line. Returns a\n"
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
